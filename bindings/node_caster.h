#pragma once
// The conversion of a Python object to a node of the engine, for every node class. Methods
// (also ones bound while the node lived), property descriptors, calls through the class,
// `repr` and arguments all convert through it, so this is the one place where an object
// whose node was destroyed is refused (RuntimeError "node destroyed"). A converted node is
// pinned for as long as the conversion lives, that is for the call: an engine destroy meanwhile
// (from inside the call, through an argument's conversion or a callback, or on another thread)
// cuts the node off at once and leaves its free to the end of the call (node_lifetime.h).
//
// Every bindings source that converts a node includes this header before pybind11 sees the
// node class (module_body.h, engine_members.h, plugin_node_class.h and node_references.h
// include it), so the module has one conversion per node class.
//
// Threads: [python] with the interpreter lock held.
#include "engine/graph/audio_node.h"

#include <pybind11/pybind11.h>

#include <type_traits>

namespace sorvel::bindings {

// A use hold on the node of a Python object handed out for an engine-owned node (see
// node_references.h); empty for an object that owns its node or was not handed out.
class NodeUse {
public:
    NodeUse() noexcept = default;
    NodeUse(NodeUse&& other) noexcept : node_(other.node_) { other.node_ = nullptr; }
    NodeUse& operator=(NodeUse&& other) noexcept;
    NodeUse(const NodeUse&) = delete;
    NodeUse& operator=(const NodeUse&) = delete;
    ~NodeUse();

    // [python] The hold for `object`'s node: empty when the object is not a handed-out
    // reference; throws RuntimeError "node destroyed" (and cuts the object off its address)
    // when the node it was made for is gone.
    static NodeUse of(pybind11::handle object);
    // [python] A hold on `node`, taken while the caller keeps the node from being retired (it
    // holds the lock under which the node's owner retires it); empty for null. Throws
    // RuntimeError "node destroyed" for a node retired already.
    static NodeUse pin(const AudioNode* node);

private:
    explicit NodeUse(const AudioNode* node) noexcept : node_(node) {}
    // Ends the hold; when the node was destroyed during the call, frees it.
    void end() noexcept;
    const AudioNode* node_ = nullptr;
};

} // namespace sorvel::bindings

namespace pybind11::detail {

template <class Node>
class type_caster<Node, std::enable_if_t<std::is_base_of_v<sorvel::AudioNode, Node>>>
    : public type_caster_base<Node> {
public:
    bool load(handle src, bool convert) {
        use_ = sorvel::bindings::NodeUse::of(src);
        return type_caster_base<Node>::load(src, convert);
    }

private:
    sorvel::bindings::NodeUse use_;
};

} // namespace pybind11::detail

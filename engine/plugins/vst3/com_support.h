#pragma once
// Reference counting and interface queries for objects handed across the VST 3 boundary.
// Header-only, so that the test plug-ins (which link nothing of the engine) use the same.
#include "engine/plugins/abi/vst3_base.h"

#include <atomic>
#include <type_traits>

namespace sorvel::vst3 {

// An atomic reference count starting at 1.
class AtomicRefCount {
public:
    // [any] Relaxed: taking another reference needs no ordering.
    uint32 add() noexcept { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // [any] The references left. Acq_rel: the release that reaches 0 sees every write made
    // through other references before its owner destroys the object.
    uint32 drop() noexcept { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

private:
    std::atomic<uint32> count_{1};
};

enum class QueryCounting : std::uint8_t { AddReference, NoReference };

// queryInterface of an object with one interface: its own id or FUnknown's hands out self,
// any other id clears the out pointer and answers kNoInterface. obj must not be null.
template <class Interface>
tresult query_single(Interface* self, const TUID interface_id, void** obj, QueryCounting counting) {
    if (uid_equal(interface_id, Interface::iid) || uid_equal(interface_id, FUnknown::iid)) {
        if (counting == QueryCounting::AddReference)
            self->addRef();
        *obj = self;
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

// queryInterface of an object with several interfaces: the first of Interfaces whose id
// matches hands out self as that interface with a reference added; FUnknown's id (and
// IPluginBase's, when the first interface derives from it) gives the first interface.
template <class First, class... Rest, class Self>
tresult query_any(Self* self, const TUID interface_id, void** obj) {
    const auto hand_out = [&](auto* view) {
        view->addRef();
        *obj = view;
        return kResultOk;
    };
    if (uid_equal(interface_id, FUnknown::iid) || uid_equal(interface_id, First::iid))
        return hand_out(static_cast<First*>(self));
    if constexpr (std::is_base_of_v<IPluginBase, First>) {
        if (uid_equal(interface_id, IPluginBase::iid))
            return hand_out(static_cast<First*>(self));
    }
    tresult result = kNoInterface;
    ((result == kNoInterface && uid_equal(interface_id, Rest::iid)
          ? (result = hand_out(static_cast<Rest*>(self)))
          : result),
     ...);
    if (result != kResultOk)
        *obj = nullptr;
    return result;
}

// One counted reference held for the length of a scope, so that an object the host is calling
// into outlives a callback into the application that lets go of it (a null object is allowed).
// [any] Used on the thread that calls into the object.
template <class Object>
class ScopedReference {
public:
    explicit ScopedReference(Object* object) noexcept : object_(object) {
        if (object_ != nullptr)
            object_->addRef();
    }
    ~ScopedReference() {
        if (object_ != nullptr)
            object_->release();
    }
    ScopedReference(const ScopedReference&) = delete;
    ScopedReference& operator=(const ScopedReference&) = delete;

private:
    Object* object_;
};

} // namespace sorvel::vst3

#pragma once
// The objects a VST 3 plug-in talks back to: the process-wide host context with the
// attribute lists and messages it creates, the component handler, the containers of one
// processing block (event list, parameter changes and their queues) and the memory stream of
// a state transfer.
//
// None of them throws to the plug-in or prints: refusals are result codes. The block
// containers never allocate while in use; their capacity is set by the owner beforehand.
#include "engine/plugins/abi/vst3_editing.h"
#include "engine/plugins/vst3/com_support.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace sorvel {
namespace vst3_host {

// One process-wide object (see shared_host_context), never freed: addRef and release of
// both views answer 1 and count nothing.
class BasicHostContext final : public vst3::IHostApplication, public vst3::IPlugInterfaceSupport {
public:
    // Heap object with an atomic count starting at 1, destroyed when release reaches 0.
    // Every call holds the list's mutex, so a plug-in may share one list between threads.
    class AttributeList final : public vst3::IAttributeList {
    public:
        AttributeList() = default;
        // [any]
        vst3::tresult queryInterface(const vst3::TUID interface_id, void** obj) override;
        vst3::uint32 addRef() override;
        vst3::uint32 release() override;
        vst3::tresult setInt(AttrID id, vst3::int64 value) override;
        vst3::tresult getInt(AttrID id, vst3::int64& value) override;
        vst3::tresult setFloat(AttrID id, double value) override;
        vst3::tresult getFloat(AttrID id, double& value) override;
        vst3::tresult setString(AttrID id, const vst3::TChar* string) override;
        vst3::tresult getString(AttrID id, vst3::TChar* string,
                                vst3::uint32 size_in_bytes) override;
        vst3::tresult setBinary(AttrID id, const void* data, vst3::uint32 size_in_bytes) override;
        vst3::tresult getBinary(AttrID id, const void*& data, vst3::uint32& size_in_bytes) override;

    private:
        enum class Kind : std::uint8_t { Integer = 0, Float = 1, String = 2, Binary = 3 };
        struct Value {
            Kind kind = Kind::Integer;
            std::int64_t integer = 0;
            double real = 0.0;
            std::u16string text;
            std::vector<std::uint8_t> binary;
        };
        ~AttributeList() = default;
        // Finds the value of id holding kind; null otherwise. Caller holds mutex_.
        const Value* find(AttrID id, Kind kind) const;

        vst3::AtomicRefCount references_;
        std::mutex mutex_;
        std::unordered_map<std::string, Value> values_;
    };

    // Heap object with an atomic count starting at 1; holds one reference to its own
    // attribute list and releases it when destroyed.
    class Message final : public vst3::IMessage {
    public:
        Message();
        // [any]
        vst3::tresult queryInterface(const vst3::TUID interface_id, void** obj) override;
        vst3::uint32 addRef() override;
        vst3::uint32 release() override;
        // The id text, valid until the id changes; null while the id is empty.
        vst3::FIDString getMessageID() override;
        void setMessageID(vst3::FIDString id) override;
        // The message's list, without adding a reference.
        vst3::IAttributeList* getAttributes() override;

    private:
        ~Message();
        vst3::AtomicRefCount references_;
        std::string id_;
        AttributeList* attributes_;
    };

    // [any]
    vst3::tresult queryInterface(const vst3::TUID interface_id, void** obj) override;
    vst3::uint32 addRef() override { return 1; }
    vst3::uint32 release() override { return 1; }
    // Writes "Sorvel Studio" into a cleared String128.
    vst3::tresult getName(vst3::String128 name) override;
    // Creates a Message or an AttributeList; the caller receives the only reference.
    vst3::tresult createInstance(vst3::TUID cid, vst3::TUID interface_id, void** obj) override;
    vst3::tresult isPlugInterfaceSupported(const vst3::TUID interface_id) override;
};

// [any] The process-wide host context, created on first use (thread-safe), never freed.
BasicHostContext& shared_host_context();

// Where accepted parameter edits go: the owning instance's edit ring. push answers whether
// the edit was queued.
struct ParameterEditSink {
    void* owner = nullptr;
    bool (*push)(void* owner, vst3::ParamID id, vst3::ParamValue value) = nullptr;
};

// The restart flags the handler raises; the owner consumes each with exchange(false).
struct RestartFlagTargets {
    std::atomic<bool>* latency_changed = nullptr;
    std::atomic<bool>* io_changed = nullptr;
    std::atomic<bool>* param_values_changed = nullptr;
    std::atomic<bool>* param_titles_changed = nullptr;
};

// A member of its instance; addRef and release answer 1. May be called on any plug-in
// thread: it touches only the restart flags and the sink, which serialises its producers.
class BasicComponentHandler final : public vst3::IComponentHandler {
public:
    // [control, before the controller gets the handler]
    void wire(const RestartFlagTargets& flags, const ParameterEditSink& sink) {
        flags_ = flags;
        sink_ = sink;
    }

    // [any]
    vst3::tresult queryInterface(const vst3::TUID interface_id, void** obj) override;
    vst3::uint32 addRef() override { return 1; }
    vst3::uint32 release() override { return 1; }
    vst3::tresult beginEdit(vst3::ParamID) override { return vst3::kResultOk; }
    // Non-finite values and a missing owner are refused; others are clamped to 0..1 and
    // pushed to the sink (kResultFalse when it is full).
    vst3::tresult performEdit(vst3::ParamID id, vst3::ParamValue value) override;
    vst3::tresult endEdit(vst3::ParamID) override { return vst3::kResultOk; }
    // Raises the latency, I/O, values and titles flags; every other bit is ignored.
    vst3::tresult restartComponent(vst3::int32 flags) override;

private:
    RestartFlagTargets flags_;
    ParameterEditSink sink_;
};

// The input events of one block. Used by one thread at a time: the thread that fills and
// processes the block, or a control thread while no block runs. addRef/release answer 1.
class SimpleEventList final : public vst3::IEventList {
public:
    // [control, no block running] Makes room for capacity events; never shrinks.
    void reserve(std::size_t capacity);
    // [audio] Empties the list, keeping its capacity.
    void clear() noexcept { count_ = 0; }
    // [audio] Moves every event at or beyond frame `last` onto it; queueing order is kept.
    void clamp_offsets(vst3::int32 last) noexcept;

    // [audio]
    vst3::tresult queryInterface(const vst3::TUID interface_id, void** obj) override;
    vst3::uint32 addRef() override { return 1; }
    vst3::uint32 release() override { return 1; }
    vst3::int32 getEventCount() override { return count_; }
    vst3::tresult getEvent(vst3::int32 index, vst3::Event& e) override;
    // kOutOfMemory once the reserved capacity is reached: the list never grows here.
    vst3::tresult addEvent(vst3::Event& e) override;

private:
    std::vector<vst3::Event> events_;
    vst3::int32 count_ = 0;
};

// One parameter's points in a block: at most 16, in offset order, at most one per offset (a
// later value for an offset replaces the earlier one, as plug-ins read one point per offset).
// A full queue loses its last point, or has it overwritten when the new point would come last.
// Element of a SimpleParameterChanges pool; addRef/release answer 1.
class SimpleParamValueQueue final : public vst3::IParamValueQueue {
public:
    static constexpr vst3::int32 kMaxPoints = 16;

    // [audio] Gives the queue to a parameter with no points.
    void assign(vst3::ParamID id) noexcept {
        id_ = id;
        count_ = 0;
        leading_ = false;
    }
    // [audio] A value edited before the block: a point at offset 0 that comes before the
    // block's own points. A newer edit replaces the leading point's value; a point of the
    // block's own at offset 0 comes after every such edit, so it stands and the edit is
    // superseded.
    void add_leading_point(vst3::ParamValue value) noexcept;
    // [audio] Adds a point at its offset, or replaces the value of the point already there;
    // answers the point's index.
    vst3::int32 add_point_in_order(vst3::int32 offset, vst3::ParamValue value) noexcept;
    // [audio] Moves every point at or beyond frame `last` onto it; of the points that meet
    // there the last value stands.
    void clamp_offsets(vst3::int32 last) noexcept;
    // [audio] Moves every point to offset 0, where the last value stands as a leading point:
    // what a delivered 0-frame block leaves for the next block.
    void make_leading() noexcept;

    // [audio]
    vst3::tresult queryInterface(const vst3::TUID interface_id, void** obj) override;
    vst3::uint32 addRef() override { return 1; }
    vst3::uint32 release() override { return 1; }
    vst3::ParamID getParameterId() override { return id_; }
    vst3::int32 getPointCount() override { return count_; }
    vst3::tresult getPoint(vst3::int32 index, vst3::int32& sample_offset,
                           vst3::ParamValue& value) override;
    // As add_point_in_order: a plug-in's own output points follow the same rule.
    vst3::tresult addPoint(vst3::int32 sample_offset, vst3::ParamValue value,
                           vst3::int32& index) override;

private:
    struct Point {
        vst3::int32 offset = 0;
        vst3::ParamValue value = 0.0;
    };
    // Inserts at index, shifting later points; a full queue drops its last point, and an
    // index at the end of a full queue overwrites that point.
    void insert_point(vst3::int32 index, Point point) noexcept;
    // The index of the first point at or after offset (count_ when none is).
    vst3::int32 first_at_or_after(vst3::int32 offset) const noexcept;
    vst3::ParamID id_ = 0;
    std::array<Point, kMaxPoints> points_{};
    vst3::int32 count_ = 0;
    bool leading_ = false; // points_[0] is an edit from before the block
};

// The parameter changes of one block, handed out from a pool of pre-made queues; an
// exhausted pool answers with no queue. Same threading as SimpleEventList.
class SimpleParameterChanges final : public vst3::IParameterChanges {
public:
    // [control, no block running] Makes the pool n queues. The queues in use keep their
    // points (up to n of them): changes queued for a block that an activation came before
    // still reach that block.
    void resize_pool(std::size_t n);
    // [any]
    std::size_t pool_size() const noexcept { return pool_.size(); }
    // [audio] Marks every queue unused, after a block.
    void reset() noexcept { used_ = 0; }
    // [audio] The queue of id in use in this block, else the next free one with its id set;
    // null when the pool is exhausted.
    SimpleParamValueQueue* queue_for(vst3::ParamID id) noexcept;
    // [audio] Moves every point of every queue in use at or beyond frame `last` onto it.
    void clamp_offsets(vst3::int32 last) noexcept;
    // [audio] make_leading on every queue in use.
    void make_leading() noexcept;

    // [audio]
    vst3::tresult queryInterface(const vst3::TUID interface_id, void** obj) override;
    vst3::uint32 addRef() override { return 1; }
    vst3::uint32 release() override { return 1; }
    vst3::int32 getParameterCount() override { return used_; }
    vst3::IParamValueQueue* getParameterData(vst3::int32 index) override;
    // The queue of id (a linear scan of the queues in use), else the next free one.
    vst3::IParamValueQueue* addParameterData(const vst3::ParamID& id, vst3::int32& index) override;

private:
    std::vector<SimpleParamValueQueue> pool_;
    vst3::int32 used_ = 0;
};

} // namespace vst3_host

// The byte stream of one state transfer, used only by the thread of that transfer (its
// count is not atomic). Made with new and a count of 1 that the transfer holds until it
// returns; release at 0 frees the bytes and the stream.
class MemoryStream final : public vst3::IBStream {
public:
    // [control] An empty stream, for a plug-in to write into.
    MemoryStream() = default;
    // [control] A stream over a copy of bytes, positioned at 0, for a plug-in to read.
    explicit MemoryStream(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}

    // [control] The stream's bytes, as far as anything was written.
    const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }

    // [control]
    vst3::tresult queryInterface(const vst3::TUID interface_id, void** obj) override;
    vst3::uint32 addRef() override { return static_cast<vst3::uint32>(++references_); }
    vst3::uint32 release() override;
    vst3::tresult read(void* buffer, vst3::int32 num_bytes, vst3::int32* num_bytes_read) override;
    // Grows the stream to reach past its end (a gap reads as zeros); kOutOfMemory when the
    // bytes cannot be had.
    vst3::tresult write(void* buffer, vst3::int32 num_bytes,
                        vst3::int32* num_bytes_written) override;
    // A negative result becomes 0; one past the end is kept. kInvalidArgument for an unknown
    // mode or a position beyond the 64-bit range.
    vst3::tresult seek(vst3::int64 pos, vst3::int32 mode, vst3::int64* result) override;
    vst3::tresult tell(vst3::int64* pos) override;

private:
    ~MemoryStream() = default;
    std::vector<std::uint8_t> bytes_;
    vst3::int64 position_ = 0;
    vst3::int32 references_ = 1;
};

} // namespace sorvel

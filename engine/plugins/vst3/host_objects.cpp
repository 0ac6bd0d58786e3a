/*
 * Answers a plug-in's calls into its host and carries values across that boundary. Attribute
 * lists, messages and streams count references and delete themselves, whereas the context, the
 * handler and the block containers hand out pointers without counting. For a block, each
 * parameter's points go into one queue found through queue_for, kept in offset order;
 * clamp_offsets fits events and points to the block's length, and make_leading turns undelivered
 * points into a starting value for the next block. Capacity must be set first with reserve and
 * resize_pool, because a full event list or pool refuses new entries. MemoryStream reads, writes
 * and seeks through one shared position.
 */
#include "engine/plugins/vst3/host_objects.h"

#include "engine/plugins/vst3/com_support.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace sorvel {
namespace vst3_host {
namespace {

using namespace vst3;

// The lists key their map by std::string, and building one from a null pointer is undefined, so
// every setter and getter runs this check before it touches the map.
bool valid_id(IAttributeList::AttrID id) {
    return id != nullptr && id[0] != '\0';
}

} // namespace

// ---- host context ------------------------------------------------------------------------------

tresult BasicHostContext::queryInterface(const TUID interface_id, void** obj) {
    if (!obj)
        return kInvalidArgument;
    // The class has two interface bases, each with its own FUnknown part. FUnknown is always
    // answered through IHostApplication, so a plug-in that compares identity pointers gets the
    // same address whichever view it asks.
    if (uid_equal(interface_id, IHostApplication::iid) || uid_equal(interface_id, FUnknown::iid)) {
        *obj = static_cast<IHostApplication*>(this);
        return kResultOk;
    }
    if (uid_equal(interface_id, IPlugInterfaceSupport::iid)) {
        *obj = static_cast<IPlugInterfaceSupport*>(this);
        return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
}

tresult BasicHostContext::getName(String128 name) {
    if (!name)
        return kInvalidArgument;
    static constexpr char16 kName[] = u"Sorvel Studio";
    // Clearing all 128 units first means the rest of the plug-in's buffer holds zeros rather than
    // old contents. The copy below also includes the literal's terminator, as std::end of the
    // array lies past it.
    std::fill_n(name, 128, char16{0});
    std::copy(std::begin(kName), std::end(kName), name);
    return kResultOk;
}

tresult BasicHostContext::createInstance(TUID cid, TUID interface_id, void** obj) {
    if (!obj)
        return kInvalidArgument;
    *obj = nullptr;
    // Each new object starts with one reference; the query adds the caller's, and dropping
    // the creation reference leaves the caller with the only one (or frees a refused object).
    try {
        if (uid_equal(cid, IMessage::iid)) {
            auto* message = new Message();
            // On success the count goes from 1 to 2 here and back to 1 at the release below. On a
            // refused interface it goes from 1 to 0, so the release destroys the object and only
            // the result code is passed on.
            const tresult result = message->queryInterface(interface_id, obj);
            message->release();
            return result;
        }
        if (uid_equal(cid, IAttributeList::iid)) {
            auto* list = new AttributeList();
            const tresult result = list->queryInterface(interface_id, obj);
            list->release();
            return result;
        }
    } catch (const std::bad_alloc&) {
        return kOutOfMemory;
    }
    return kNoInterface;
}

tresult BasicHostContext::isPlugInterfaceSupported(const TUID interface_id) {
    const bool supported = uid_equal(interface_id, IConnectionPoint::iid) ||
                           uid_equal(interface_id, IProcessContextRequirements::iid) ||
                           uid_equal(interface_id, IMidiMapping::iid) ||
                           uid_equal(interface_id, INoteExpressionController::iid) ||
                           uid_equal(interface_id, IPlugView::iid) ||
                           uid_equal(interface_id, IPlugViewContentScaleSupport::iid);
    return supported ? kResultTrue : kResultFalse;
}

BasicHostContext& shared_host_context() {
    // Deliberately leaked: plug-ins may hold it until the process ends.
    static BasicHostContext* context = new BasicHostContext();
    return *context;
}

// ---- attribute list ----------------------------------------------------------------------------

tresult BasicHostContext::AttributeList::queryInterface(const TUID interface_id, void** obj) {
    if (!obj)
        return kInvalidArgument;
    return query_single<IAttributeList>(this, interface_id, obj, QueryCounting::AddReference);
}

uint32 BasicHostContext::AttributeList::addRef() {
    return references_.add();
}

uint32 BasicHostContext::AttributeList::release() {
    // The count is kept in a local because the object, references_ included, no longer exists once
    // delete this has run.
    const uint32 left = references_.drop();
    if (left == 0)
        delete this;
    return left;
}

const BasicHostContext::AttributeList::Value*
BasicHostContext::AttributeList::find(AttrID id, Kind kind) const {
    // A value stored under another kind counts as absent. After setInt on an id, getFloat on the
    // same id answers kResultFalse and leaves the caller's variable as it was.
    const auto it = values_.find(id);
    return it != values_.end() && it->second.kind == kind ? &it->second : nullptr;
}

tresult BasicHostContext::AttributeList::setInt(AttrID id, int64 value) {
    if (!valid_id(id))
        return kInvalidArgument;
    std::lock_guard lock(mutex_);
    // Assigning a whole new Value replaces the kind together with the payload, so an id holds one
    // value at a time and text or bytes stored under it before are freed.
    values_[id] = Value{.kind = Kind::Integer, .integer = value};
    return kResultOk;
}

tresult BasicHostContext::AttributeList::getInt(AttrID id, int64& value) {
    if (!valid_id(id))
        return kInvalidArgument;
    std::lock_guard lock(mutex_);
    const Value* v = find(id, Kind::Integer);
    if (!v)
        return kResultFalse;
    value = v->integer;
    return kResultOk;
}

tresult BasicHostContext::AttributeList::setFloat(AttrID id, double value) {
    if (!valid_id(id))
        return kInvalidArgument;
    std::lock_guard lock(mutex_);
    values_[id] = Value{.kind = Kind::Float, .real = value};
    return kResultOk;
}

tresult BasicHostContext::AttributeList::getFloat(AttrID id, double& value) {
    if (!valid_id(id))
        return kInvalidArgument;
    std::lock_guard lock(mutex_);
    const Value* v = find(id, Kind::Float);
    if (!v)
        return kResultFalse;
    value = v->real;
    return kResultOk;
}

tresult BasicHostContext::AttributeList::setString(AttrID id, const TChar* string) {
    if (!valid_id(id) || !string)
        return kInvalidArgument;
    std::lock_guard lock(mutex_);
    values_[id] = Value{.kind = Kind::String, .text = std::u16string(string)};
    return kResultOk;
}

tresult BasicHostContext::AttributeList::getString(AttrID id, TChar* string, uint32 size_in_bytes) {
    // At least one 16-bit unit must fit for the terminator. A size of 0 or 1 would make size / 2 -
    // 1 below wrap round to a huge unsigned count.
    if (!valid_id(id) || !string || size_in_bytes <= 1)
        return kInvalidArgument;
    std::lock_guard lock(mutex_);
    const Value* v = find(id, Kind::String);
    if (!v)
        return kResultFalse;
    // The size is in bytes but the copy counts 16-bit units, with one kept for the terminator. A
    // 7-byte buffer holds 3 units, so at most 2 characters are copied; longer text is cut short
    // and still answers kResultOk.
    const std::size_t n = std::min<std::size_t>(v->text.size(), size_in_bytes / 2 - 1);
    std::copy_n(v->text.data(), n, string);
    string[n] = 0;
    return kResultOk;
}

tresult BasicHostContext::AttributeList::setBinary(AttrID id, const void* data,
                                                   uint32 size_in_bytes) {
    // Null data is accepted with a size of 0 and stores an empty value, which getBinary later
    // reports as null with size 0.
    if (!valid_id(id) || (!data && size_in_bytes > 0))
        return kInvalidArgument;
    std::lock_guard lock(mutex_);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    values_[id] = Value{.kind = Kind::Binary,
                        .binary = std::vector<std::uint8_t>(bytes, bytes + size_in_bytes)};
    return kResultOk;
}

tresult BasicHostContext::AttributeList::getBinary(AttrID id, const void*& data,
                                                   uint32& size_in_bytes) {
    if (!valid_id(id))
        return kInvalidArgument;
    std::lock_guard lock(mutex_);
    const Value* v = find(id, Kind::Binary);
    if (!v)
        return kResultFalse;
    // The caller gets a pointer into the list's own storage, not a copy. It stays usable only
    // until this id is set again or the list is destroyed, and the mutex no longer guards it after
    // the return.
    data = v->binary.empty() ? nullptr : v->binary.data();
    size_in_bytes = static_cast<uint32>(v->binary.size());
    return kResultOk;
}

// ---- message -----------------------------------------------------------------------------------

BasicHostContext::Message::Message() : attributes_(new AttributeList()) {}

BasicHostContext::Message::~Message() {
    // Gives up only the message's own reference. If the plug-in called addRef on the list, the
    // list outlives the message.
    attributes_->release();
}

tresult BasicHostContext::Message::queryInterface(const TUID interface_id, void** obj) {
    if (!obj)
        return kInvalidArgument;
    return query_single<IMessage>(this, interface_id, obj, QueryCounting::AddReference);
}

uint32 BasicHostContext::Message::addRef() {
    return references_.add();
}

uint32 BasicHostContext::Message::release() {
    const uint32 left = references_.drop();
    if (left == 0)
        delete this;
    return left;
}

FIDString BasicHostContext::Message::getMessageID() {
    return id_.empty() ? nullptr : id_.c_str();
}

void BasicHostContext::Message::setMessageID(FIDString id) {
    // Assigning a null pointer to a std::string is undefined, so null is replaced before the
    // assignment.
    id_ = id ? id : "";
}

IAttributeList* BasicHostContext::Message::getAttributes() {
    return attributes_;
}

// ---- component handler -------------------------------------------------------------------------

tresult BasicComponentHandler::queryInterface(const TUID interface_id, void** obj) {
    // The handler lives inside its instance, so no reference is added: a count could not keep it
    // alive. The instance must outlast the plug-in's use of the pointer.
    return query_single<IComponentHandler>(this, interface_id, obj, QueryCounting::NoReference);
}

tresult BasicComponentHandler::performEdit(ParamID id, ParamValue value) {
    // The finite check has to come before the clamp, because std::clamp passes NaN through
    // unchanged. Infinities are refused here as well rather than becoming 0 or 1.
    if (!sink_.push || !std::isfinite(value))
        return kResultFalse;
    return sink_.push(sink_.owner, id, std::clamp(value, 0.0, 1.0)) ? kResultOk : kResultFalse;
}

tresult BasicComponentHandler::restartComponent(int32 flags) {
    // Release stores pair with the owner's acquire exchange that consumes each flag, so what
    // the plug-in changed before restarting is visible to whoever sees the flag.
    const auto raise = [](std::atomic<bool>* flag) {
        if (flag)
            flag->store(true, std::memory_order_release);
    };
    // The flags form a bit mask, so one call may raise several targets. A target left null by wire
    // is skipped, and the answer is kResultOk either way.
    if (flags & kLatencyChanged)
        raise(flags_.latency_changed);
    if (flags & kIoChanged)
        raise(flags_.io_changed);
    if (flags & kParamValuesChanged)
        raise(flags_.param_values_changed);
    if (flags & kParamTitlesChanged)
        raise(flags_.param_titles_changed);
    return kResultOk;
}

// ---- block containers --------------------------------------------------------------------------

void SimpleEventList::reserve(std::size_t capacity) {
    // The vector's size serves as the capacity while count_ says how many entries are filled.
    // Slots are therefore made here in advance, and addEvent only assigns to them without
    // allocating.
    if (capacity > events_.size())
        events_.resize(capacity);
}

tresult SimpleEventList::queryInterface(const TUID interface_id, void** obj) {
    return query_single<IEventList>(this, interface_id, obj, QueryCounting::NoReference);
}

tresult SimpleEventList::getEvent(int32 index, Event& e) {
    if (index < 0 || index >= count_)
        return kInvalidArgument;
    e = events_[static_cast<std::size_t>(index)];
    return kResultOk;
}

void SimpleEventList::clamp_offsets(int32 last) noexcept {
    for (int32 i = 0; i < count_; ++i) {
        Event& e = events_[static_cast<std::size_t>(i)];
        // Offsets are only ever lowered. With last at 511, an event at 600 moves to 511 and one at
        // 40 stays. Unlike parameter points, events that meet on one frame are all kept.
        e.sampleOffset = std::min(e.sampleOffset, last);
    }
}

tresult SimpleEventList::addEvent(Event& e) {
    if (static_cast<std::size_t>(count_) >= events_.size())
        return kOutOfMemory;
    events_[static_cast<std::size_t>(count_++)] = e;
    return kResultOk;
}

tresult SimpleParamValueQueue::queryInterface(const TUID interface_id, void** obj) {
    return query_single<IParamValueQueue>(this, interface_id, obj, QueryCounting::NoReference);
}

tresult SimpleParamValueQueue::getPoint(int32 index, int32& sample_offset, ParamValue& value) {
    if (index < 0 || index >= count_)
        return kResultFalse;
    sample_offset = points_[static_cast<std::size_t>(index)].offset;
    value = points_[static_cast<std::size_t>(index)].value;
    return kResultOk;
}

tresult SimpleParamValueQueue::addPoint(int32 sample_offset, ParamValue value, int32& index) {
    // Answers kResultOk even when a full queue had to give up a point to take this one.
    index = add_point_in_order(sample_offset, value);
    return kResultOk;
}

void SimpleParamValueQueue::insert_point(int32 index, Point point) noexcept {
    // Reached only when all 16 slots are taken and every stored offset is smaller than the new
    // one, so overwriting the last slot keeps the order.
    if (index >= kMaxPoints) {
        points_[kMaxPoints - 1] = point;
        return;
    }
    // Leaves room for one more point. With 3 points and index 1, points 1 and 2 move to 2 and 3
    // and the count becomes 4. With 16 points and index 5, kept is 15, so points 5 to 14 move up
    // by one, the old point 15 is lost and the count stays 16.
    const int32 kept = std::min(count_, kMaxPoints - 1);
    // The ranges overlap and shift towards the end, so the copy must run from the back; a forward
    // copy would overwrite points before they were moved.
    std::copy_backward(points_.begin() + index, points_.begin() + kept, points_.begin() + kept + 1);
    points_[static_cast<std::size_t>(index)] = point;
    count_ = kept + 1;
}

int32 SimpleParamValueQueue::first_at_or_after(int32 offset) const noexcept {
    const auto end = points_.begin() + count_;
    // The binary search relies on the points being in offset order and stops at count_, since
    // slots beyond it may hold stale data. For offsets 0, 64 and 128, asking for 64 gives 1, 65
    // gives 2 and 200 gives 3, which equals count_.
    const auto at = std::lower_bound(points_.begin(), end, offset,
                                     [](const Point& p, int32 o) { return p.offset < o; });
    return static_cast<int32>(at - points_.begin());
}

void SimpleParamValueQueue::add_leading_point(ParamValue value) noexcept {
    // While the flag is set, points_[0] came from an earlier edit, so a newer edit just replaces
    // its value. This has to be tested before the offset, which is 0 in both cases.
    if (leading_) {
        points_[0].value = value;
        return;
    }
    if (count_ > 0 && points_[0].offset == 0)
        return; // the block's own point at frame 0 comes later and stands
    insert_point(0, Point{0, value});
    leading_ = true;
}

int32 SimpleParamValueQueue::add_point_in_order(int32 offset, ParamValue value) noexcept {
    const int32 at = first_at_or_after(offset);
    // The at < count_ test must come first: at may equal count_, which in a full queue is one past
    // the array.
    if (at < count_ && points_[static_cast<std::size_t>(at)].offset == offset) {
        points_[static_cast<std::size_t>(at)].value = value;
        leading_ = leading_ && at != 0; // the block's own value now holds frame 0
        return at;
    }
    insert_point(at, Point{offset, value});
    // In a full queue a point later than all others has at equal to 16 but was written to slot 15,
    // so 15 is the index to report.
    return std::min(at, kMaxPoints - 1);
}

// Compacts the queue in place. With last at 255, offsets 0, 100, 300 and 400 become 0, 100 and
// 255, and the point at 255 carries the value that was at 400. Since kept never exceeds i, no
// point is overwritten before it has been read.
void SimpleParamValueQueue::clamp_offsets(int32 last) noexcept {
    int32 kept = 0;
    for (int32 i = 0; i < count_; ++i) {
        Point p = points_[static_cast<std::size_t>(i)];
        p.offset = std::min(p.offset, last);
        Point* previous = kept > 0 ? &points_[static_cast<std::size_t>(kept - 1)] : nullptr;
        if (previous && previous->offset == p.offset) {
            previous->value = p.value; // the later value at one offset stands
            // A kept of 1 means the merge went into points_[0]. That slot now holds a later
            // point's value, so it no longer counts as a leading edit and add_leading_point must
            // not replace it.
            leading_ = leading_ && kept != 1;
            continue;
        }
        points_[static_cast<std::size_t>(kept++)] = p;
    }
    count_ = kept;
}

void SimpleParamValueQueue::make_leading() noexcept {
    clamp_offsets(0);
    // Set after the clamp, which may have cleared it. With the flag on, a newer edit before the
    // next block replaces this value instead of being dropped as superseded. An empty queue has no
    // point to mark.
    leading_ = count_ > 0;
}

void SimpleParameterChanges::resize_pool(std::size_t n) {
    // Resizing may move the queues, so pointers obtained from queue_for or getParameterData must
    // not be kept across this call.
    pool_.resize(n);
    // Shrinking below the number in use drops the last queues with their points: with 8 in use and
    // n at 5, the first 5 remain.
    used_ = std::min(used_, static_cast<int32>(n));
}

tresult SimpleParameterChanges::queryInterface(const TUID interface_id, void** obj) {
    return query_single<IParameterChanges>(this, interface_id, obj, QueryCounting::NoReference);
}

IParamValueQueue* SimpleParameterChanges::getParameterData(int32 index) {
    if (index < 0 || index >= used_)
        return nullptr;
    return &pool_[static_cast<std::size_t>(index)];
}

IParamValueQueue* SimpleParameterChanges::addParameterData(const ParamID& id, int32& index) {
    SimpleParamValueQueue* queue = queue_for(id);
    // The index is the queue's distance from the start of the pool. An exhausted pool also sets 0,
    // which is a valid index, so callers must test the returned pointer.
    index = queue ? static_cast<int32>(queue - pool_.data()) : 0;
    return queue;
}

SimpleParamValueQueue* SimpleParameterChanges::queue_for(ParamID id) noexcept {
    // Queues in use are searched before a free one is taken, so a parameter has one queue per
    // block and all its points end up in the same order.
    for (int32 i = 0; i < used_; ++i) {
        if (pool_[static_cast<std::size_t>(i)].getParameterId() == id)
            return &pool_[static_cast<std::size_t>(i)];
    }
    if (static_cast<std::size_t>(used_) >= pool_.size())
        return nullptr;
    SimpleParamValueQueue& queue = pool_[static_cast<std::size_t>(used_++)];
    // reset only sets used_ to 0, so a reused queue still holds its old id, points and leading
    // flag until assign clears them.
    queue.assign(id);
    return &queue;
}

void SimpleParameterChanges::clamp_offsets(int32 last) noexcept {
    for (int32 i = 0; i < used_; ++i)
        pool_[static_cast<std::size_t>(i)].clamp_offsets(last);
}

void SimpleParameterChanges::make_leading() noexcept {
    for (int32 i = 0; i < used_; ++i)
        pool_[static_cast<std::size_t>(i)].make_leading();
}

} // namespace vst3_host

// ---- memory stream -----------------------------------------------------------------------------

using namespace vst3;

tresult MemoryStream::queryInterface(const TUID interface_id, void** obj) {
    return query_single<IBStream>(this, interface_id, obj, QueryCounting::AddReference);
}

uint32 MemoryStream::release() {
    const int32 left = --references_;
    if (left == 0)
        delete this;
    return static_cast<uint32>(left);
}

tresult MemoryStream::read(void* buffer, int32 num_bytes, int32* num_bytes_read) {
    if (!buffer || num_bytes < 0)
        return kInvalidArgument;
    const int64 size = static_cast<int64>(bytes_.size());
    // A position past the end gives a negative remainder, raised to 0. With 10 bytes and position
    // 8, a request for 4 reads 2. At the end the answer is still kResultOk with 0 bytes read, so a
    // reader must look at the count to notice it.
    const int64 n = std::min<int64>(num_bytes, std::max<int64>(size - position_, 0));
    if (n > 0)
        std::memcpy(buffer, bytes_.data() + position_, static_cast<std::size_t>(n));
    position_ += n;
    if (num_bytes_read)
        *num_bytes_read = static_cast<int32>(n);
    return kResultOk;
}

tresult MemoryStream::write(void* buffer, int32 num_bytes, int32* num_bytes_written) {
    if (!buffer || num_bytes < 0)
        return kInvalidArgument;
    const int64 end = position_ + num_bytes; // position_ <= INT64_MAX - INT32_MAX by seek
    // With 10 bytes stored and position 12, writing 4 bytes grows the stream to 16 and leaves
    // bytes 10 and 11 zero. Even a write of 0 bytes past the end grows the stream up to the
    // position.
    if (end > static_cast<int64>(bytes_.size())) {
        // A plug-in may seek far past the end; growing that far must not throw through it.
        try {
            bytes_.resize(static_cast<std::size_t>(end));
        } catch (const std::exception&) {
            return kOutOfMemory;
        }
    }
    if (num_bytes > 0)
        std::memcpy(bytes_.data() + position_, buffer, static_cast<std::size_t>(num_bytes));
    position_ = end;
    if (num_bytes_written)
        *num_bytes_written = num_bytes;
    return kResultOk;
}

tresult MemoryStream::seek(int64 pos, int32 mode, int64* result) {
    int64 base = 0;
    switch (mode) {
    case kIBSeekSet:
        base = 0;
        break;
    case kIBSeekCur:
        base = position_;
        break;
    case kIBSeekEnd:
        base = static_cast<int64>(bytes_.size());
        break;
    default:
        return kInvalidArgument;
    }
    // Positions stay below the 64-bit limit by a 32-bit write's length, so that
    // position + count never overflows in write.
    constexpr int64 kLimit = std::numeric_limits<int64>::max() - std::numeric_limits<int32>::max();
    int64 target = 0;
    // The sum is tested for overflow before it is used, and a refusal leaves the position
    // unchanged.
    if (__builtin_add_overflow(base, pos, &target) || target > kLimit)
        return kInvalidArgument;
    // Seeking back by 10 from position 4 lands on 0, and result reports that final position rather
    // than the one asked for. The stream's size does not change here; only write grows it.
    position_ = std::max<int64>(target, 0);
    if (result)
        *result = position_;
    return kResultOk;
}

tresult MemoryStream::tell(int64* pos) {
    if (!pos)
        return kInvalidArgument;
    *pos = position_;
    return kResultOk;
}

} // namespace sorvel

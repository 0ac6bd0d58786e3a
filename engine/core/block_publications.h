#pragma once
// The handshake of one kind of block-boundary publication: a control thread stages the data
// complete, marks it Pending, and whoever applies first (the device callback at the start of a
// block, or the publisher itself when no block will come) moves it to Applying, does the work
// and stores Idle. Only the compare-and-exchange Pending -> Applying decides who applies, so a
// publication is never applied twice.
#include <atomic>
#include <cstdint>

namespace sorvel {

enum class PublicationState : std::uint8_t {
    Idle = 0,
    Pending = 1,
    Applying = 2,
};

class PublicationSlot {
public:
    // [control] Reserves the kind for one publisher until release_claim. False when another
    // publisher holds it or a publication is not yet applied; the staged data stays untouched
    // then. The claim keeps two publishers from staging over each other, even without the
    // control lock.
    bool try_claim() noexcept {
        // Acquire: pairs with release_claim's release store, so the previous publisher's
        // reads and writes of the staged data come before this one's.
        if (claimed_.exchange(true, std::memory_order_acquire))
            return false;
        if (state() != PublicationState::Idle) {
            release_claim();
            return false;
        }
        return true;
    }
    // [control] Ends the claim taken by try_claim.
    void release_claim() noexcept {
        // Release: pairs with try_claim's acquire exchange.
        claimed_.store(false, std::memory_order_release);
    }

    // [control, claimed] The staged data is complete.
    void mark_pending() noexcept {
        // Release: pairs with try_begin_apply's acquire compare-and-exchange, so the applier
        // sees the staged data whole.
        state_.store(static_cast<std::uint8_t>(PublicationState::Pending),
                     std::memory_order_release);
    }
    // [any] Pending -> Applying; false (nothing to do) when Idle or another thread applies.
    bool try_begin_apply() noexcept {
        auto expected = static_cast<std::uint8_t>(PublicationState::Pending);
        // Acquire on success: pairs with mark_pending's (or return_to_pending's) release store.
        return state_.compare_exchange_strong(expected,
                                              static_cast<std::uint8_t>(PublicationState::Applying),
                                              std::memory_order_acquire, std::memory_order_relaxed);
    }
    // [any, applying] Puts the publication back for a later apply (a publisher that took it
    // only to re-prepare it).
    void return_to_pending() noexcept { mark_pending(); }
    // [any, applying] Raises the generation when asked, then stores Idle.
    void finish_apply(bool raise_generation) noexcept {
        if (raise_generation) {
            // Relaxed: readers that need the applied data wait for Idle (acquire) instead;
            // the counter on its own orders nothing.
            generation_.fetch_add(1, std::memory_order_relaxed);
        }
        // Release: pairs with state()'s acquire load in the waiting publisher, which then
        // sees the applied data, the outcome fields and the generation.
        state_.store(static_cast<std::uint8_t>(PublicationState::Idle), std::memory_order_release);
    }

    // [any] Acquire: pairs with finish_apply's and mark_pending's release stores.
    PublicationState state() const noexcept {
        return static_cast<PublicationState>(state_.load(std::memory_order_acquire));
    }
    // [any] Successful applies since construction; never reset.
    std::uint64_t generation() const noexcept {
        return generation_.load(std::memory_order_relaxed);
    }

private:
    std::atomic<std::uint8_t> state_{static_cast<std::uint8_t>(PublicationState::Idle)};
    std::atomic<bool> claimed_{false};
    std::atomic<std::uint64_t> generation_{0};
};

} // namespace sorvel

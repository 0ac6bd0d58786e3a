#pragma once
// The 32-byte record that carries one mixer, transport or routing change from a control thread
// to the audio thread, its kinds, and the packing of its arguments: the kind byte in the first
// 8-byte word, then three argument words. Arguments of 32 bits or fewer take the next free
// half of a word (two share one word); a 64-bit float or a pointer takes a whole word. Bytes a
// kind does not use are zero.
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace sorvel {

enum class CommandKind : std::uint8_t {
    Play = 0,
    Stop = 1,
    Pause = 2,
    Seek = 3,
    Unused4 = 4, // consumed without effect
    SetLoop = 5,
    SetTimeSignature = 6,
    AddNode = 7,
    RemoveNode = 8,
    Connect = 9,
    Disconnect = 10,
    SetMetronomeEnabled = 11,
    SetMetronomeVolume = 12,
    SetChannelGain = 13,
    SetChannelPan = 14,
    SetChannelMute = 15,
    SetChannelSolo = 16,
    SetMasterGain = 17,
    SetMasterWidthState = 18,
    SetMasterWidthAnchorSlot = 19,
    CreateBus = 20,
    RemoveBus = 21,
    SetBusGain = 22,
    SetBusPan = 23,
    SetBusMute = 24,
    SetBusSolo = 25,
    SetBusSendLevel = 26,
    SetRouting = 27,
    RemoveRouting = 28,
    SetBusSidechain = 29,
    SetSidechainRoute = 30,
    SetPluginOutputRoute = 31,
    SetPluginBypass = 32,
    InsertPlugin = 33,
    RemovePlugin = 34,
    SetPluginParameter = 35,
    SetPunch = 36,
    SetTrackArmed = 37,
    SetTrackMonitor = 38,
    // Kinds above this one are consumed without effect.
    LastKnown = SetTrackMonitor,
};

// Which insert chain a plug-in operation addresses.
enum class PluginTarget : std::uint8_t { Master = 0, Bus = 1, Channel = 2 };

struct EngineCommand {
    std::uint64_t kind_word = 0; // the kind in the lowest byte
    std::uint64_t args[3] = {0, 0, 0};

    CommandKind kind() const noexcept { return static_cast<CommandKind>(kind_word & 0xFF); }
};
static_assert(sizeof(EngineCommand) == 32);
static_assert(std::is_trivially_copyable_v<EngineCommand>);

// Builds a command argument by argument, in the kind's order. [any] Never fails: arguments past
// the third word are not representable, and no kind has them.
class CommandBuilder {
public:
    explicit CommandBuilder(CommandKind kind) noexcept {
        cmd_.kind_word = static_cast<std::uint8_t>(kind);
    }
    explicit CommandBuilder(std::uint8_t raw_kind) noexcept { cmd_.kind_word = raw_kind; }

    template <class T>
    CommandBuilder& add(T value) noexcept {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
        if constexpr (sizeof(T) == 8) {
            if (half_ != 0)
                next_word();
            if (word_ >= 3)
                return *this;
            std::memcpy(&cmd_.args[word_], &value, 8);
            ++word_;
        } else {
            if (word_ >= 3)
                return *this;
            std::uint32_t bits = 0;
            std::memcpy(&bits, &value, sizeof(T));
            cmd_.args[word_] |= static_cast<std::uint64_t>(bits) << (32 * half_);
            if (++half_ == 2)
                next_word();
        }
        return *this;
    }
    CommandBuilder& add(bool value) noexcept { return add<std::uint8_t>(value ? 1 : 0); }

    const EngineCommand& command() const noexcept { return cmd_; }

private:
    void next_word() noexcept {
        half_ = 0;
        ++word_;
    }

    EngineCommand cmd_;
    unsigned word_ = 0;
    unsigned half_ = 0;
};

// Reads a command's arguments back in the order they were added. [any] Real-time safe.
class CommandReader {
public:
    explicit CommandReader(const EngineCommand& cmd) noexcept : cmd_(cmd) {}

    template <class T>
    T next() noexcept {
        static_assert(std::is_trivially_copyable_v<T> && sizeof(T) <= 8);
        T value{};
        if constexpr (sizeof(T) == 8) {
            if (half_ != 0)
                next_word();
            if (word_ >= 3)
                return value;
            std::memcpy(&value, &cmd_.args[word_], 8);
            ++word_;
        } else {
            if (word_ >= 3)
                return value;
            const auto bits = static_cast<std::uint32_t>(cmd_.args[word_] >> (32 * half_));
            std::memcpy(&value, &bits, sizeof(T));
            if (++half_ == 2)
                next_word();
        }
        return value;
    }
    bool next_flag() noexcept { return next<std::uint8_t>() != 0; }

private:
    void next_word() noexcept {
        half_ = 0;
        ++word_;
    }

    const EngineCommand& cmd_;
    unsigned word_ = 0;
    unsigned half_ = 0;
};

// [any] A command of the kind with the arguments in order.
template <class... Args>
EngineCommand make_command(CommandKind kind, Args... args) noexcept {
    CommandBuilder builder(kind);
    (builder.add(args), ...);
    return builder.command();
}

} // namespace sorvel

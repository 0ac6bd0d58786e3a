#pragma once
// The VST 3 binary interface, declared by this project from the published interface
// descriptions: base types, result codes, interface ids, FUnknown and the factory, stream,
// message and host-context interfaces. Linux form: results are the non-COM values, interface
// ids are stored in plain big-endian word order, methods use the platform's default calling
// convention and every interface is a class of pure virtual methods with FUnknown first, so
// the Itanium vtable matches the published slot order.
//
// Nothing here allocates or owns: these are the shapes both sides of the boundary agree on.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sorvel::vst3 {

using int8 = std::int8_t;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;
using TBool = uint8;
using char8 = char;
using char16 = char16_t;
using TChar = char16;
using tresult = int32;
using FIDString = const char8*;
using TUID = char[16];
using String128 = TChar[128];
using CString = const char8*;

// Result codes of the non-COM platforms.
inline constexpr tresult kNoInterface = -1;
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = kResultOk;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;

// A 16-byte class or interface id. The four 32-bit words are stored most significant byte
// first, which is the byte order of the non-COM platforms.
struct Uid {
    std::array<char8, 16> bytes{};

    // [any] The 16 bytes, as the interfaces take an id.
    constexpr const char8* data() const { return bytes.data(); }
    bool operator==(const Uid&) const = default;
};

// [any]
constexpr Uid make_uid(uint32 l1, uint32 l2, uint32 l3, uint32 l4) {
    Uid uid;
    const uint32 words[4] = {l1, l2, l3, l4};
    for (int w = 0; w < 4; ++w)
        for (int b = 0; b < 4; ++b)
            uid.bytes[static_cast<std::size_t>(w * 4 + b)] =
                static_cast<char8>((words[w] >> (24 - 8 * b)) & 0xFFu);
    return uid;
}

// [any] True when the 16 bytes at id equal uid; a null id matches nothing.
inline bool uid_equal(const char8* id, const Uid& uid) {
    return id != nullptr && std::memcmp(id, uid.data(), 16) == 0;
}

// FUnknown. Destructors are protected and non-virtual: objects are destroyed through
// release(), never through delete on an interface pointer.
class FUnknown {
public:
    static constexpr Uid iid = make_uid(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
    virtual tresult queryInterface(const TUID interface_id, void** obj) = 0;
    virtual uint32 addRef() = 0;
    virtual uint32 release() = 0;

protected:
    ~FUnknown() = default;
};

class IPluginBase : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
    virtual tresult initialize(FUnknown* context) = 0;
    virtual tresult terminate() = 0;

protected:
    ~IPluginBase() = default;
};

// ---- factory ---------------------------------------------------------------------------------

struct PFactoryInfo {
    enum FactoryFlags : int32 {
        kNoFlags = 0,
        kClassesDiscardable = 1 << 0,
        kLicenseCheck = 1 << 1,
        kComponentNonDiscardable = 1 << 3,
        kUnicode = 1 << 4,
    };
    char8 vendor[64];
    char8 url[256];
    char8 email[128];
    int32 flags;
};

struct PClassInfo {
    static constexpr int32 kManyInstances = 0x7FFFFFFF;
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char8 name[64];
};

struct PClassInfo2 {
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char8 name[64];
    uint32 classFlags;
    char8 subCategories[128];
    char8 vendor[64];
    char8 version[64];
    char8 sdkVersion[64];
};

struct PClassInfoW {
    TUID cid;
    int32 cardinality;
    char8 category[32];
    char16 name[64];
    uint32 classFlags;
    char8 subCategories[128];
    char16 vendor[64];
    char16 version[64];
    char16 sdkVersion[64];
};

inline constexpr const char8* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char8* kVstComponentControllerClass = "Component Controller Class";

class IPluginFactory : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
    virtual tresult getFactoryInfo(PFactoryInfo* info) = 0;
    virtual int32 countClasses() = 0;
    virtual tresult getClassInfo(int32 index, PClassInfo* info) = 0;
    virtual tresult createInstance(FIDString cid, FIDString interface_id, void** obj) = 0;

protected:
    ~IPluginFactory() = default;
};

class IPluginFactory2 : public IPluginFactory {
public:
    static constexpr Uid iid = make_uid(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
    virtual tresult getClassInfo2(int32 index, PClassInfo2* info) = 0;

protected:
    ~IPluginFactory2() = default;
};

class IPluginFactory3 : public IPluginFactory2 {
public:
    static constexpr Uid iid = make_uid(0x4555A2AB, 0xC1234E6B, 0xB2E2C3CE, 0x7A8B2E7D);
    virtual tresult getClassInfoUnicode(int32 index, PClassInfoW* info) = 0;
    virtual tresult setHostContext(FUnknown* context) = 0;

protected:
    ~IPluginFactory3() = default;
};

// Module exports of a Linux VST 3 binary.
inline constexpr const char* kGetPluginFactoryName = "GetPluginFactory";
inline constexpr const char* kModuleEntryName = "ModuleEntry";
inline constexpr const char* kModuleExitName = "ModuleExit";
using GetFactoryProc = IPluginFactory* (*)();
using ModuleEntryProc = bool (*)(void* shared_library_handle);
using ModuleExitProc = bool (*)();

// Where a Linux bundle keeps its binary: <Name>.vst3/Contents/x86_64-linux/<Name>.so
inline constexpr const char* kBundleContentsFolder = "Contents";
inline constexpr const char* kBundleArchitectureFolder = "x86_64-linux";
inline constexpr const char* kBundleBinarySuffix = ".so";

// ---- streams, attributes, messages -----------------------------------------------------------

class IBStream : public FUnknown {
public:
    enum IStreamSeekMode : int32 { kIBSeekSet = 0, kIBSeekCur = 1, kIBSeekEnd = 2 };
    static constexpr Uid iid = make_uid(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
    virtual tresult read(void* buffer, int32 num_bytes, int32* num_bytes_read) = 0;
    virtual tresult write(void* buffer, int32 num_bytes, int32* num_bytes_written) = 0;
    virtual tresult seek(int64 pos, int32 mode, int64* result) = 0;
    virtual tresult tell(int64* pos) = 0;

protected:
    ~IBStream() = default;
};

class IAttributeList : public FUnknown {
public:
    using AttrID = const char*;
    static constexpr Uid iid = make_uid(0x1E5F0AEB, 0xCC7F4533, 0xA2544011, 0x38AD5EE4);
    virtual tresult setInt(AttrID id, int64 value) = 0;
    virtual tresult getInt(AttrID id, int64& value) = 0;
    virtual tresult setFloat(AttrID id, double value) = 0;
    virtual tresult getFloat(AttrID id, double& value) = 0;
    virtual tresult setString(AttrID id, const TChar* string) = 0;
    virtual tresult getString(AttrID id, TChar* string, uint32 size_in_bytes) = 0;
    virtual tresult setBinary(AttrID id, const void* data, uint32 size_in_bytes) = 0;
    virtual tresult getBinary(AttrID id, const void*& data, uint32& size_in_bytes) = 0;

protected:
    ~IAttributeList() = default;
};

class IMessage : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x936F033B, 0xC6C047DB, 0xBB0882F8, 0x13C1E613);
    virtual FIDString getMessageID() = 0;
    virtual void setMessageID(FIDString id) = 0;
    virtual IAttributeList* getAttributes() = 0;

protected:
    ~IMessage() = default;
};

class IConnectionPoint : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
    virtual tresult connect(IConnectionPoint* other) = 0;
    virtual tresult disconnect(IConnectionPoint* other) = 0;
    virtual tresult notify(IMessage* message) = 0;

protected:
    ~IConnectionPoint() = default;
};

// ---- host context ----------------------------------------------------------------------------

class IHostApplication : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
    virtual tresult getName(String128 name) = 0;
    virtual tresult createInstance(TUID cid, TUID interface_id, void** obj) = 0;

protected:
    ~IHostApplication() = default;
};

class IPlugInterfaceSupport : public FUnknown {
public:
    static constexpr Uid iid = make_uid(0x4FB58B9E, 0x9EAA4E0F, 0xAB361C1D, 0x8B8D0F29);
    virtual tresult isPlugInterfaceSupported(const TUID interface_id) = 0;

protected:
    ~IPlugInterfaceSupport() = default;
};

static_assert(sizeof(Uid) == 16);
static_assert(sizeof(PFactoryInfo) == 452);
static_assert(sizeof(PClassInfo) == 116 && offsetof(PClassInfo, name) == 52);
static_assert(sizeof(PClassInfo2) == 440 && offsetof(PClassInfo2, classFlags) == 116 &&
              offsetof(PClassInfo2, subCategories) == 120 && offsetof(PClassInfo2, vendor) == 248 &&
              offsetof(PClassInfo2, sdkVersion) == 376);
static_assert(sizeof(PClassInfoW) == 696 && offsetof(PClassInfoW, name) == 52 &&
              offsetof(PClassInfoW, classFlags) == 180 &&
              offsetof(PClassInfoW, subCategories) == 184 && offsetof(PClassInfoW, vendor) == 312);
static_assert(sizeof(FUnknown) == sizeof(void*), "an interface is one vtable pointer");

} // namespace sorvel::vst3

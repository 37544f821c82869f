// Views of the structures of another process that the process reader and the
// snapshot follow, in both bitnesses.
//
// A 64-bit reader reads 64-bit processes and 32-bit (WOW64) ones, so every structure
// exists twice: `PEB<Traits64>` follows a native PEB, `PEB<Traits32>` the 32-bit PEB of
// a WOW64 process. The layouts follow the documented Windows structures with natural
// alignment (which is what both the x86 and the x64 compilers use for them). Each
// view is declared only up to the last field any reader needs, and kReadSize<View> is the
// number of bytes that a reader takes from the target: the offset of the end of that
// last field, without the compiler's tail padding.
//
//   process_types::PEB<process_types::Traits64> peb = {};
//   memory.Read(peb_address, process_types::kReadSize<decltype(peb)>, &peb);
//
// Only plain data; the checks at the end pin every size and offset used.
#ifndef FAULTBAY_UTIL_WIN_PROCESS_STRUCTS_WIN_H_
#define FAULTBAY_UTIL_WIN_PROCESS_STRUCTS_WIN_H_

#include <stddef.h>
#include <stdint.h>

namespace faultbay {
namespace process_types {

// Describes the memory of another process as plain templates over Traits32 or Traits64, so that
// one definition yields both layouts at compile time. Pointers are held as unsigned integers of
// the target's width: they are addresses for a further read, not something to dereference here. A
// walk starts at the PEB, where Ldr leads to PEB_LDR_DATA and on along its lists to
// LDR_DATA_TABLE_ENTRY, and ProcessParameters leads to RTL_USER_PROCESS_PARAMETERS. Offsets follow
// from the order, width and alignment of the fields alone, so none may be moved, dropped or
// resized. kReadSize then tells how much of a view to fetch.
struct Traits32 {
  using Pointer = uint32_t;
  using UnsignedPointer = uint32_t;
  // Counts uint32_t elements, not bytes: 34 * 4 = 136 bytes, so GdiHandleBuffer runs from 0xC4 to
  // 0x14C in the 32-bit PEB. A wrong count would shift the fields behind it.
  static constexpr size_t kGdiHandleBufferSize = 34;
  static constexpr uint64_t kTebSize = 0xF98;
  static constexpr const char* kName = "32";
};

// Has to offer the same member names as Traits32, because the views reach them through the
// template parameter. Layout differences that don't follow from the pointer width are constants
// here.
struct Traits64 {
  using Pointer = uint64_t;
  using UnsignedPointer = uint64_t;
  // 60 * 4 = 240 bytes, from 0x140 to 0x230. This is not twice the 32-bit count, so it can't be
  // derived from the pointer width.
  static constexpr size_t kGdiHandleBufferSize = 60;
  static constexpr uint64_t kTebSize = 0x1788;
  static constexpr const char* kName = "64";
};

// The number of bytes of a view that readers take from the target.
template <class T>
inline constexpr size_t kReadSize = sizeof(T);

// A link holds the address of the LIST_ENTRY inside the neighbour, not of the neighbour's start,
// so a reader subtracts the offset of the links it follows. The lists are circular: a walk is over
// when a link leads back to the head, and the head of an empty list points to itself.
template <class Traits>
struct LIST_ENTRY {
  typename Traits::Pointer Flink;
  typename Traits::Pointer Blink;
};

// Both lengths count bytes, so a Length of 10 means five UTF-16 units at Buffer, and a terminator
// can't be relied on. With 64-bit pointers four bytes of padding follow the lengths, which makes
// this 16 bytes instead of 8.
template <class Traits>
struct UNICODE_STRING {
  uint16_t Length;
  uint16_t MaximumLength;
  typename Traits::Pointer Buffer;
};

// The 8-bit counterpart, used inside RTL_DRIVE_LETTER_CURDIR.
template <class Traits>
struct ANSI_STRING {
  uint16_t Length;
  uint16_t MaximumLength;
  typename Traits::Pointer Buffer;
};

// Holds the heads of three lists that link module entries in different orders. A head is not a
// module itself and must not be read as an LDR_DATA_TABLE_ENTRY.
template <class Traits>
struct PEB_LDR_DATA {
  uint32_t Length;
  // Three bytes of padding follow, so SsHandle lies at offset 8 in both bitnesses.
  uint8_t Initialized;
  typename Traits::Pointer SsHandle;
  LIST_ENTRY<Traits> InLoadOrderModuleList;
  LIST_ENTRY<Traits> InMemoryOrderModuleList;
  LIST_ENTRY<Traits> InInitializationOrderModuleList;
};

// The last list ends at 0x30 + 16 = 64 bytes, or 0x1C + 8 = 36. A field added behind it is left
// out of the reads until this expression names the new last field.
template <class Traits>
inline constexpr size_t kReadSize<PEB_LDR_DATA<Traits>> =
    offsetof(PEB_LDR_DATA<Traits>, InInitializationOrderModuleList) + sizeof(LIST_ENTRY<Traits>);

// One module, linked into each list through its own pair of links. An address taken from
// InMemoryOrderModuleList is that of InMemoryOrderLinks, so the entry starts 16 bytes before it in
// a 64-bit process and 8 bytes before it in a 32-bit one.
template <class Traits>
struct LDR_DATA_TABLE_ENTRY {
  LIST_ENTRY<Traits> InLoadOrderLinks;
  LIST_ENTRY<Traits> InMemoryOrderLinks;
  LIST_ENTRY<Traits> InInitializationOrderLinks;
  typename Traits::Pointer DllBase;
  typename Traits::Pointer EntryPoint;
  // In the 64-bit layout 0x40 + 4 is rounded up to 0x48 for the pointer-aligned FullDllName; in
  // the 32-bit one the name follows directly at 0x24.
  uint32_t SizeOfImage;
  UNICODE_STRING<Traits> FullDllName;
  UNICODE_STRING<Traits> BaseDllName;
  uint32_t Flags;
  uint16_t LoadCount;
  uint16_t TlsIndex;
  LIST_ENTRY<Traits> HashLinks;
  uint32_t TimeDateStamp;
};

// 0x80 + 4 = 132 bytes, where sizeof would give 136 because of the 8-byte alignment. The 32-bit
// view has no tail padding: 0x44 + 4 = 72 either way.
template <class Traits>
inline constexpr size_t kReadSize<LDR_DATA_TABLE_ENTRY<Traits>> =
    offsetof(LDR_DATA_TABLE_ENTRY<Traits>, TimeDateStamp) + sizeof(uint32_t);

template <class Traits>
struct CURDIR {
  UNICODE_STRING<Traits> DosPath;
  typename Traits::Pointer Handle;
};

// Takes 8 + 16 = 24 bytes, or 8 + 8 = 16. A change in size counts 32 times in CurrentDirectores.
template <class Traits>
struct RTL_DRIVE_LETTER_CURDIR {
  uint16_t Flags;
  uint16_t Length;
  uint32_t TimeStamp;
  ANSI_STRING<Traits> DosPath;
};

// The string fields carry only lengths and an address, so the text of CommandLine, for example,
// takes a second read from the target.
template <class Traits>
struct RTL_USER_PROCESS_PARAMETERS {
  uint32_t MaximumLength;
  uint32_t Length;
  uint32_t Flags;
  uint32_t DebugFlags;
  typename Traits::Pointer ConsoleHandle;
  uint32_t ConsoleFlags;
  typename Traits::Pointer StandardInput;
  typename Traits::Pointer StandardOutput;
  typename Traits::Pointer StandardError;
  CURDIR<Traits> CurrentDirectory;
  UNICODE_STRING<Traits> DllPath;
  UNICODE_STRING<Traits> ImagePathName;
  UNICODE_STRING<Traits> CommandLine;
  typename Traits::Pointer Environment;
  uint32_t StartingX;
  uint32_t StartingY;
  uint32_t CountX;
  uint32_t CountY;
  uint32_t CountCharsX;
  uint32_t CountCharsY;
  uint32_t FillAttribute;
  uint32_t WindowFlags;
  uint32_t ShowWindowFlags;
  UNICODE_STRING<Traits> WindowTitle;
  UNICODE_STRING<Traits> DesktopInfo;
  UNICODE_STRING<Traits> ShellInfo;
  UNICODE_STRING<Traits> RuntimeData;
  // 32 * 24 = 768 bytes in the 64-bit layout and 32 * 16 = 512 in the 32-bit one, which is the
  // larger part of what is read.
  RTL_DRIVE_LETTER_CURDIR<Traits> CurrentDirectores[32];
  // The first 32 bits of EnvironmentSize; not used, but part of the captured range.
  uint32_t EnvironmentSize;
};

template <class Traits>
inline constexpr size_t kReadSize<RTL_USER_PROCESS_PARAMETERS<Traits>> =
    offsetof(RTL_USER_PROCESS_PARAMETERS<Traits>, EnvironmentSize) + sizeof(uint32_t);

// Fields that a reader has no use for still have to stand here, since each one helps to place
// those behind it.
template <class Traits>
struct PEB {
  uint8_t InheritedAddressSpace;
  uint8_t ReadImageFileExecOptions;
  uint8_t BeingDebugged;
  uint8_t BitField;
  typename Traits::Pointer Mutant;
  typename Traits::Pointer ImageBaseAddress;
  typename Traits::Pointer Ldr;
  typename Traits::Pointer ProcessParameters;
  typename Traits::Pointer SubSystemData;
  typename Traits::Pointer ProcessHeap;
  typename Traits::Pointer FastPebLock;
  typename Traits::Pointer AtlThunkSListPtr;
  typename Traits::Pointer IFEOKey;
  uint32_t CrossProcessFlags;
  typename Traits::Pointer KernelCallbackTable;
  uint32_t SystemReserved;
  uint32_t AtlThunkSListPtr32;
  typename Traits::Pointer ApiSetMap;
  uint32_t TlsExpansionCounter;
  typename Traits::Pointer TlsBitmap;
  uint32_t TlsBitmapBits[2];
  typename Traits::Pointer ReadOnlySharedMemoryBase;
  typename Traits::Pointer SharedData;
  typename Traits::Pointer ReadOnlyStaticServerData;
  typename Traits::Pointer AnsiCodePageData;
  typename Traits::Pointer OemCodePageData;
  typename Traits::Pointer UnicodeCaseTableData;
  uint32_t NumberOfProcessors;
  uint32_t NtGlobalFlag;
  // Eight bytes wide and 8-byte aligned in both bitnesses. In the 32-bit layout NtGlobalFlag ends
  // at 0x6C, so four bytes of padding bring this field to 0x70. Split into two 32-bit halves it
  // would start at 0x6C and pull LoaderLock off 0xA0.
  int64_t CriticalSectionTimeout;
  typename Traits::UnsignedPointer HeapSegmentReserve;
  typename Traits::UnsignedPointer HeapSegmentCommit;
  typename Traits::UnsignedPointer HeapDeCommitTotalFreeThreshold;
  typename Traits::UnsignedPointer HeapDeCommitFreeBlockThreshold;
  uint32_t NumberOfHeaps;
  uint32_t MaximumNumberOfHeaps;
  typename Traits::Pointer ProcessHeaps;
  typename Traits::Pointer GdiSharedHandleTable;
  typename Traits::Pointer ProcessStarterHelper;
  uint32_t GdiDCAttributeList;
  typename Traits::Pointer LoaderLock;
  uint32_t OSMajorVersion;
  uint32_t OSMinorVersion;
  uint16_t OSBuildNumber;
  uint16_t OSCSDVersion;
  uint32_t OSPlatformId;
  uint32_t ImageSubsystem;
  uint32_t ImageSubsystemMajorVersion;
  uint32_t ImageSubsystemMinorVersion;
  typename Traits::UnsignedPointer ActiveProcessAffinityMask;
  uint32_t GdiHandleBuffer[Traits::kGdiHandleBufferSize];
  typename Traits::Pointer PostProcessInitRoutine;
  typename Traits::Pointer TlsExpansionBitmap;
  uint32_t TlsExpansionBitmapBits[32];
  uint32_t SessionId;
  uint64_t AppCompatFlags;
  uint64_t AppCompatFlagsUser;
  typename Traits::Pointer pShimData;
  typename Traits::Pointer AppCompatInfo;
  UNICODE_STRING<Traits> CSDVersion;
  typename Traits::Pointer ActivationContextData;
  typename Traits::Pointer ProcessAssemblyStorageMap;
  typename Traits::Pointer SystemDefaultActivationContextData;
  typename Traits::Pointer SystemAssemblyStorageMap;
  typename Traits::UnsignedPointer MinimumStackCommit;
  typename Traits::Pointer FlsCallback;
  LIST_ENTRY<Traits> FlsListHead;
  typename Traits::Pointer FlsBitmap;
  uint32_t FlsBitmapBits[4];
  uint32_t FlsHighIndex;
};

// 0x350 + 4 = 852 bytes, four less than sizeof. In the 32-bit layout 0x22C + 4 = 560 is sizeof as
// well.
template <class Traits>
inline constexpr size_t kReadSize<PEB<Traits>> =
    offsetof(PEB<Traits>, FlsHighIndex) + sizeof(uint32_t);

template <class Traits>
struct NT_TIB {
  typename Traits::Pointer ExceptionList;
  // Stacks grow downward, so this is the upper bound and StackLimit the lower one.
  typename Traits::Pointer StackBase;
  typename Traits::Pointer StackLimit;
  typename Traits::Pointer SubSystemTib;
  typename Traits::Pointer FiberData;
  typename Traits::Pointer ArbitraryUserPointer;
  typename Traits::Pointer Self;
};

template <class Traits>
inline constexpr size_t kReadSize<NT_TIB<Traits>> =
    offsetof(NT_TIB<Traits>, Self) + sizeof(typename Traits::Pointer);

// Only the NT_TIB at its start is read; the whole TEB (kSize bytes) is captured.
template <class Traits>
struct TEB {
  NT_TIB<Traits> NtTib;

  // Not interchangeable with sizeof(TEB), which covers NtTib alone: 56 bytes against 0x1788, or 28
  // against 0xF98.
  static constexpr uint64_t kSize = Traits::kTebSize;
};

// Needs no kReadSize of its own: the last field ends on an alignment boundary, so sizeof is
// already exact.
template <class Traits>
struct RTL_CRITICAL_SECTION {
  typename Traits::Pointer DebugInfo;
  // Signed, because a section that nobody holds has the value -1.
  int32_t LockCount;
  int32_t RecursionCount;
  // Holds a thread id in a pointer-sized field, not an address to follow.
  typename Traits::Pointer OwningThread;
  typename Traits::Pointer LockSemaphore;
  typename Traits::UnsignedPointer SpinCount;
};

template <class Traits>
struct RTL_CRITICAL_SECTION_DEBUG {
  uint16_t Type;
  uint16_t CreatorBackTraceIndex;
  typename Traits::Pointer CriticalSection;
  LIST_ENTRY<Traits> ProcessLocksList;
  uint32_t EntryCount;
  uint32_t ContentionCount;
  uint32_t Flags;
  uint16_t CreatorBackTraceIndexHigh;
  uint16_t SpareUSHORT;
};

// The pointer pair of an EXCEPTION_POINTERS.
template <class Traits>
struct EXCEPTION_POINTERS {
  // Both members are addresses in the target process, so the records themselves take further
  // reads.
  typename Traits::Pointer ExceptionRecord;
  typename Traits::Pointer ContextRecord;
};

// The checks below pin both bitnesses, although a 64-bit reader only meets 32-bit
// structures in WOW64 processes.
static_assert(sizeof(PEB_LDR_DATA<Traits64>) >= 64 && kReadSize<PEB_LDR_DATA<Traits64>> == 64);
static_assert(kReadSize<PEB_LDR_DATA<Traits32>> == 36);
static_assert(offsetof(PEB_LDR_DATA<Traits64>, InLoadOrderModuleList) == 0x10);
static_assert(offsetof(PEB_LDR_DATA<Traits32>, InLoadOrderModuleList) == 0x0C);
static_assert(offsetof(PEB_LDR_DATA<Traits64>, InMemoryOrderModuleList) == 0x20);
static_assert(offsetof(PEB_LDR_DATA<Traits32>, InMemoryOrderModuleList) == 0x14);
static_assert(offsetof(PEB_LDR_DATA<Traits64>, InInitializationOrderModuleList) == 0x30);
static_assert(offsetof(PEB_LDR_DATA<Traits32>, InInitializationOrderModuleList) == 0x1C);

static_assert(kReadSize<LDR_DATA_TABLE_ENTRY<Traits64>> == 132);
static_assert(kReadSize<LDR_DATA_TABLE_ENTRY<Traits32>> == 72);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits64>, InMemoryOrderLinks) == 16);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits32>, InMemoryOrderLinks) == 8);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits64>, InInitializationOrderLinks) == 32);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits32>, InInitializationOrderLinks) == 16);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits64>, DllBase) == 0x30);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits32>, DllBase) == 0x18);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits64>, SizeOfImage) == 0x40);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits32>, SizeOfImage) == 0x20);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits64>, FullDllName) == 0x48);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits32>, FullDllName) == 0x24);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits64>, BaseDllName) == 0x58);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits32>, BaseDllName) == 0x2C);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits64>, TimeDateStamp) == 0x80);
static_assert(offsetof(LDR_DATA_TABLE_ENTRY<Traits32>, TimeDateStamp) == 0x44);

static_assert(kReadSize<RTL_USER_PROCESS_PARAMETERS<Traits64>> == 1012);
static_assert(kReadSize<RTL_USER_PROCESS_PARAMETERS<Traits32>> == 660);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS<Traits64>, CurrentDirectory) == 0x38);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS<Traits32>, CurrentDirectory) == 0x24);
// CURDIR takes 24 bytes and DllPath and ImagePathName 16 each: 0x38 + 24 + 32 = 0x70. The 32-bit
// sum is 0x24 + 12 + 16 = 0x40.
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS<Traits64>, CommandLine) == 0x70);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS<Traits32>, CommandLine) == 0x40);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS<Traits64>, Environment) == 0x80);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS<Traits32>, Environment) == 0x48);
// The nine 32-bit fields from StartingX on end at 0xAC, which is rounded up to 0xB0. In the 32-bit
// layout they end at 0x4C + 36 = 0x70, with no gap.
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS<Traits64>, WindowTitle) == 0xB0);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS<Traits32>, WindowTitle) == 0x70);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS<Traits64>, RuntimeData) == 0xE0);
static_assert(offsetof(RTL_USER_PROCESS_PARAMETERS<Traits32>, RuntimeData) == 0x88);

static_assert(kReadSize<PEB<Traits64>> == 852);
static_assert(kReadSize<PEB<Traits32>> == 560);
static_assert(offsetof(PEB<Traits64>, Ldr) == 0x18);
static_assert(offsetof(PEB<Traits32>, Ldr) == 0x0C);
static_assert(offsetof(PEB<Traits64>, ProcessParameters) == 0x20);
static_assert(offsetof(PEB<Traits32>, ProcessParameters) == 0x10);
// A late offset also guards what precedes it: with one pointer missing ahead of LoaderLock this
// would be 0x108.
static_assert(offsetof(PEB<Traits64>, LoaderLock) == 0x110);
static_assert(offsetof(PEB<Traits32>, LoaderLock) == 0xA0);
// Depends on the buffer length in the traits: 0x140 + 60 * 4 + two pointers of 8 + 32 * 4 = 0x2C0.
// The 32-bit sum is 0xC4 + 34 * 4 + 2 * 4 + 32 * 4 = 0x1D4.
static_assert(offsetof(PEB<Traits64>, SessionId) == 0x2C0);
static_assert(offsetof(PEB<Traits32>, SessionId) == 0x1D4);

static_assert(kReadSize<NT_TIB<Traits64>> == 0x38);
static_assert(kReadSize<NT_TIB<Traits32>> == 0x1C);
static_assert(offsetof(NT_TIB<Traits64>, StackBase) == 8);
static_assert(offsetof(NT_TIB<Traits64>, StackLimit) == 0x10);
static_assert(offsetof(NT_TIB<Traits32>, StackBase) == 4);
static_assert(offsetof(NT_TIB<Traits32>, StackLimit) == 8);

static_assert(sizeof(RTL_CRITICAL_SECTION<Traits64>) == 40);
static_assert(sizeof(RTL_CRITICAL_SECTION<Traits32>) == 24);
static_assert(sizeof(RTL_CRITICAL_SECTION_DEBUG<Traits64>) == 48);
static_assert(sizeof(RTL_CRITICAL_SECTION_DEBUG<Traits32>) == 32);
static_assert(sizeof(EXCEPTION_POINTERS<Traits64>) == 16);
static_assert(sizeof(EXCEPTION_POINTERS<Traits32>) == 8);

}  // namespace process_types
}  // namespace faultbay

#endif  // FAULTBAY_UTIL_WIN_PROCESS_STRUCTS_WIN_H_

// Declarations of the native system interfaces (ntdll) that the process reader needs,
// and run-time lookups of them and of newer kernel32 functions.
//
// The structures are the documented (or long-stable) x64 layouts. They carry their
// own names in this namespace so that they never collide with partial declarations
// in the toolchain's headers. Every function is looked up once per process, under the
// thread-safe initialisation of a function-local static; a missing one makes the
// wrapper fail with STATUS_NOT_IMPLEMENTED rather than crash.
#ifndef FAULTBAY_UTIL_WIN_NT_INTERNALS_WIN_H_
#define FAULTBAY_UTIL_WIN_NT_INTERNALS_WIN_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "base/win/windows_include.h"

namespace faultbay {

using NTSTATUS = LONG;

constexpr NTSTATUS kStatusSuccess = 0;
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS kStatusBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002);
inline bool NtSuccess(NTSTATUS status) { return status >= 0; }

// Information classes used here.
constexpr ULONG kProcessBasicInformation = 0;
constexpr ULONG kProcessWow64Information = 26;
constexpr ULONG kThreadBasicInformation = 0;
constexpr ULONG kSystemProcessInformation = 5;
constexpr ULONG kSystemExtendedHandleInformation = 64;
constexpr ULONG kObjectBasicInformation = 0;
constexpr ULONG kObjectTypeInformation = 2;

struct NtUnicodeString {
  USHORT Length;
  USHORT MaximumLength;
  PWSTR Buffer;
};
static_assert(sizeof(NtUnicodeString) == 16);

struct NtClientId {
  HANDLE UniqueProcess;
  HANDLE UniqueThread;
};

struct NtObjectAttributes {
  ULONG Length;
  HANDLE RootDirectory;
  NtUnicodeString* ObjectName;
  ULONG Attributes;
  void* SecurityDescriptor;
  void* SecurityQualityOfService;
};
static_assert(sizeof(NtObjectAttributes) == 48);

struct NtProcessBasicInformation {
  NTSTATUS ExitStatus;
  void* PebBaseAddress;
  ULONG_PTR AffinityMask;
  LONG BasePriority;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR InheritedFromUniqueProcessId;
};
static_assert(sizeof(NtProcessBasicInformation) == 48);

struct NtThreadBasicInformation {
  NTSTATUS ExitStatus;
  void* TebBaseAddress;
  NtClientId ClientId;
  ULONG_PTR AffinityMask;
  LONG Priority;
  LONG BasePriority;
};
static_assert(sizeof(NtThreadBasicInformation) == 0x30);

struct NtSystemThreadInformation {
  LARGE_INTEGER KernelTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER CreateTime;
  ULONG WaitTime;
  void* StartAddress;
  NtClientId ClientId;
  LONG Priority;
  LONG BasePriority;
  ULONG ContextSwitches;
  ULONG ThreadState;
  ULONG WaitReason;
};
static_assert(sizeof(NtSystemThreadInformation) == 0x50);

struct NtSystemProcessInformation {
  ULONG NextEntryOffset;
  ULONG NumberOfThreads;
  LARGE_INTEGER WorkingSetPrivateSize;
  ULONG HardFaultCount;
  ULONG NumberOfThreadsHighWatermark;
  ULONGLONG CycleTime;
  LARGE_INTEGER CreateTime;
  LARGE_INTEGER UserTime;
  LARGE_INTEGER KernelTime;
  NtUnicodeString ImageName;
  LONG BasePriority;
  HANDLE UniqueProcessId;
  HANDLE InheritedFromUniqueProcessId;
  ULONG HandleCount;
  ULONG SessionId;
  ULONG_PTR UniqueProcessKey;
  SIZE_T PeakVirtualSize;
  SIZE_T VirtualSize;
  ULONG PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
  SIZE_T PrivatePageCount;
  LARGE_INTEGER ReadOperationCount;
  LARGE_INTEGER WriteOperationCount;
  LARGE_INTEGER OtherOperationCount;
  LARGE_INTEGER ReadTransferCount;
  LARGE_INTEGER WriteTransferCount;
  LARGE_INTEGER OtherTransferCount;
  // NumberOfThreads NtSystemThreadInformation records follow.
};
static_assert(sizeof(NtSystemProcessInformation) == 0x100);
static_assert(offsetof(NtSystemProcessInformation, UniqueProcessId) == 0x50);

struct NtSystemHandleTableEntryInfoEx {
  void* Object;
  ULONG_PTR UniqueProcessId;
  ULONG_PTR HandleValue;
  ULONG GrantedAccess;
  USHORT CreatorBackTraceIndex;
  USHORT ObjectTypeIndex;
  ULONG HandleAttributes;
  ULONG Reserved;
};
static_assert(sizeof(NtSystemHandleTableEntryInfoEx) == 40);

struct NtSystemHandleInformationEx {
  ULONG_PTR NumberOfHandles;
  ULONG_PTR Reserved;
  // NumberOfHandles NtSystemHandleTableEntryInfoEx records follow.
};
static_assert(sizeof(NtSystemHandleInformationEx) == 16);

struct NtPublicObjectBasicInformation {
  ULONG Attributes;
  ACCESS_MASK GrantedAccess;
  ULONG HandleCount;
  ULONG PointerCount;
  ULONG Reserved[10];
};
static_assert(sizeof(NtPublicObjectBasicInformation) == 56);

struct NtPublicObjectTypeInformation {
  NtUnicodeString TypeName;
  ULONG Reserved[22];
};
static_assert(sizeof(NtPublicObjectTypeInformation) == 104);

[[nodiscard]] NTSTATUS NtQueryInformationProcess(HANDLE process, ULONG information_class,
                                                 void* buffer, ULONG length, ULONG* return_length);
[[nodiscard]] NTSTATUS NtQueryInformationThread(HANDLE thread, ULONG information_class,
                                                void* buffer, ULONG length, ULONG* return_length);
[[nodiscard]] NTSTATUS NtQuerySystemInformation(ULONG information_class, void* buffer, ULONG length,
                                                ULONG* return_length);
[[nodiscard]] NTSTATUS NtQueryObject(HANDLE handle, ULONG information_class, void* buffer,
                                     ULONG length, ULONG* return_length);
[[nodiscard]] NTSTATUS NtOpenThread(HANDLE* thread, ACCESS_MASK access,
                                    NtObjectAttributes* attributes, NtClientId* client_id);
[[nodiscard]] NTSTATUS NtSuspendProcess(HANDLE process);
[[nodiscard]] NTSTATUS NtResumeProcess(HANDLE process);

// kernel32 functions that older systems (or Wine) may lack. Null when missing.
using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, BOOL*);
using GetEnabledXStateFeaturesFunction = DWORD64(WINAPI*)();
using InitializeContext2Function = BOOL(WINAPI*)(void*, DWORD, CONTEXT**, DWORD*, ULONG64);
using LocateXStateFeatureFunction = void*(WINAPI*)(CONTEXT*, DWORD, DWORD*);
using GetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PWSTR*);
[[nodiscard]] IsWow64ProcessFunction GetIsWow64Process();
[[nodiscard]] InitializeContext2Function GetInitializeContext2();
[[nodiscard]] LocateXStateFeatureFunction GetLocateXStateFeature();
[[nodiscard]] GetThreadDescriptionFunction GetGetThreadDescription();

// The XSAVE features the system enables for user-mode contexts (0 when the system
// cannot say). Queried once per process.
uint64_t EnabledXStateFeatures();
// Test seam: makes EnabledXStateFeatures() report `features` (for example the user
// shadow stack on a system without it), until called with `active` false.
void SetEnabledXStateFeaturesForTesting(bool active, uint64_t features);

// "<text> (0x%08x)" for an NTSTATUS, with the system's message when it has one.
std::string NtStatusText(NTSTATUS status);

}  // namespace faultbay

#endif  // FAULTBAY_UTIL_WIN_NT_INTERNALS_WIN_H_

// Counting another process's handles by kind from the system's handle list.
#include "test/system_handle_kinds_win.h"

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/strings/utf_convert.h"
#include "base/win/scoped_handle_win.h"

namespace kestrel_test {

namespace {

// The object type name of `handle` in `process` (duplicated into this process to ask
// NtQueryObject), or nothing when it cannot be asked (the handle may be gone already).
std::optional<std::string> HandleTypeName(HANDLE process, ULONG_PTR value) {
  using QueryObjectFunction = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  // Looked up once and kept; if the export is missing, each call returns nothing.
  static const auto query_object = reinterpret_cast<QueryObjectFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  HANDLE copy = nullptr;
  // NtQueryObject takes only handles of the calling process, hence the duplicate. The process
  // handle needs the PROCESS_DUP_HANDLE right.
  if (!query_object || !DuplicateHandle(process, reinterpret_cast<HANDLE>(value),
                                        GetCurrentProcess(), &copy, 0, FALSE,
                                        DUPLICATE_SAME_ACCESS)) {
    return std::nullopt;
  }
  base::win::ScopedHandle owned(copy);
  // OBJECT_TYPE_INFORMATION starts with the type name as a UNICODE_STRING.
  struct TypeName {
    USHORT length;
    USHORT maximum_length;
    wchar_t* buffer;
  };
  // Receives both the structure and the characters its buffer field points to, aligned for that
  // pointer.
  alignas(8) unsigned char buffer[1024] = {};
  ULONG needed = 0;
  constexpr int kObjectTypeInformation = 2;
  if (query_object(owned.get(), kObjectTypeInformation, buffer, sizeof(buffer), &needed) != 0)
    return std::nullopt;
  const auto* name = reinterpret_cast<const TypeName*>(buffer);
  const auto* begin = reinterpret_cast<const unsigned char*>(name->buffer);
  // The name must lie wholly inside the local buffer before it is read.
  if (!name->buffer || begin < buffer || begin + name->length > buffer + sizeof(buffer))
    return std::nullopt;
  // The length is in bytes: "Event" has 10, which gives 5 characters.
  std::string text = WideToUTF8(std::wstring(name->buffer, name->length / sizeof(wchar_t)));
  return text.empty() ? "(unnamed type)" : text;
}

}  // namespace

int TotalHandles(const HandleKinds& kinds) {
  int total = 0;
  for (const auto& [kind, count] : kinds) total += count;
  return total;
}

// "Event +2, Thread -1" for the kinds whose counts differ between `before` and `after`.
std::string HandleKindChanges(const HandleKinds& before, const HandleKinds& after) {
  // The union of both sides, so that kinds which appeared or vanished are reported too, in sorted
  // order.
  std::set<std::string> names;
  for (const auto& [kind, count] : before) names.insert(kind);
  for (const auto& [kind, count] : after) names.insert(kind);
  std::string text;
  for (const std::string& name : names) {
    const auto b = before.find(name);
    const auto a = after.find(name);
    const int delta = (a == after.end() ? 0 : a->second) - (b == before.end() ? 0 : b->second);
    if (delta == 0) continue;
    if (!text.empty()) text += ", ";
    // A negative number brings its own minus sign, so only the plus is added here.
    text += name + (delta > 0 ? " +" : " ") + std::to_string(delta);
  }
  return text.empty() ? "none" : text;
}

// Gives text such as "Event 12, Thread 3", and an empty string for no kinds.
std::string HandleKindsText(const HandleKinds& kinds) {
  std::string text;
  for (const auto& [kind, count] : kinds) {
    if (!text.empty()) text += ", ";
    text += kind + " " + std::to_string(count);
  }
  return text;
}

// Takes a snapshot of the whole system's handles and keeps those of one process. An empty map
// comes back when the query is unavailable or keeps failing, as well as when no entry has the
// process's id.
HandleKinds SystemHandleKinds(HANDLE process) {
  // Must match the system's record layout field by field, because the raw buffer is read through
  // it.
  struct Entry {
    void* object;
    ULONG_PTR process_id;
    ULONG_PTR handle_value;
    ULONG granted_access;
    USHORT creator_back_trace_index;
    USHORT object_type_index;
    ULONG handle_attributes;
    ULONG reserved;
  };
  struct Information {
    ULONG_PTR number_of_handles;
    ULONG_PTR reserved;
    // The first of number_of_handles records that follow one another in the buffer.
    Entry handles[1];
  };
  constexpr ULONG kSystemExtendedHandleInformation = 64;
  using QueryFunction = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  auto query = reinterpret_cast<QueryFunction>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (!query) return {};
  const DWORD process_id = GetProcessId(process);
  // 64-bit elements keep the records aligned. The buffer starts at 1 MiB and doubles after each
  // failed query, so the eighth and last attempt uses 128 MiB.
  std::vector<uint64_t> buffer(1 << 17);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    const LONG status = query(kSystemExtendedHandleInformation, buffer.data(),
                              static_cast<ULONG>(buffer.size() * 8), &needed);
    if (status == 0) {
      const auto* information = reinterpret_cast<const Information*>(buffer.data());
      // The number of whole records that fit in the buffer; it keeps the loop inside it whatever
      // count was reported.
      const size_t room = (buffer.size() * 8 - offsetof(Information, handles)) / sizeof(Entry);
      // Names by the list's type index, learnt from the handles that can be asked; a
      // handle that is gone by the time it is asked still counts under its index.
      std::map<USHORT, std::string> type_names;
      std::vector<USHORT> types;
      for (size_t i = 0; i < information->number_of_handles && i < room; ++i) {
        const Entry& entry = information->handles[i];
        if (entry.process_id != process_id) continue;
        types.push_back(entry.object_type_index);
        // One answer per type index is enough. If a handle could not be asked, the next one of
        // that type is tried.
        if (type_names.count(entry.object_type_index)) continue;
        if (std::optional<std::string> name = HandleTypeName(process, entry.handle_value))
          type_names[entry.object_type_index] = *name;
      }
      HandleKinds kinds;
      for (USHORT type : types) {
        const auto it = type_names.find(type);
        // A type for which no handle answered is counted under its number, such as "type 37", so
        // its key can differ between two snapshots.
        ++kinds[it != type_names.end() ? it->second : "type " + std::to_string(type)];
      }
      return kinds;
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

// Compares kind by kind, so a drop in one never offsets a rise in another. With 5 events in the
// baseline and an allowance of 1, 6 pass and 7 fail; a kind absent from the baseline may reach 1.
bool NoKindAbove(const HandleKinds& handles, const HandleKinds& baseline, int allowance) {
  for (const auto& [kind, count] : handles) {
    const auto it = baseline.find(kind);
    if (count > (it == baseline.end() ? 0 : it->second) + allowance) return false;
  }
  return true;
}

// Samples until the counts have stayed equal for quiet_ms, or until 60 seconds have passed in all;
// in the second case the last sample is returned although it may still be changing.
HandleKinds QuietHandleKinds(HANDLE process, ULONGLONG quiet_ms) {
  HandleKinds last = SystemHandleKinds(process);
  ULONGLONG last_change = GetTickCount64();
  const ULONGLONG deadline = last_change + 60000;
  while (GetTickCount64() - last_change < quiet_ms && GetTickCount64() < deadline) {
    Sleep(100);
    HandleKinds now = SystemHandleKinds(process);
    if (now != last) {
      last = std::move(now);
      // Any difference restarts the quiet period, but the overall deadline stays fixed.
      last_change = GetTickCount64();
    }
  }
  return last;
}

// Takes a first snapshot at once, so a zero time-out still gives a result. The last snapshot is
// returned whether or not the counts came back, so the caller has to compare it again. waited_ms
// must not be null.
HandleKinds HandleKindsBackTo(HANDLE process, const HandleKinds& baseline, int allowance,
                              ULONGLONG timeout_ms, ULONGLONG* waited_ms) {
  const ULONGLONG start = GetTickCount64();
  HandleKinds now = SystemHandleKinds(process);
  while (!NoKindAbove(now, baseline, allowance) && GetTickCount64() - start < timeout_ms) {
    Sleep(100);
    now = SystemHandleKinds(process);
  }
  *waited_ms = GetTickCount64() - start;
  return now;
}

}  // namespace kestrel_test

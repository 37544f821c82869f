// Sid: one security identifier held as its bytes (revision 1, sub-authority count,
// 48-bit big-endian identifier authority, little-endian 32-bit sub-authorities), with
// the well-known SIDs that sandbox rules refer to by number. The bytes are the Windows
// layout, so a Sid can be handed to any Win32 call that takes a PSID.
//
//   Sid everyone = *Sid::FromKnown(kKnownSidWorld);
//   everyone.ToString();                    // "S-1-1-0"
//   SetEntriesInAcl(..., everyone.get() ...);
#ifndef SANDBOX_WIN_SRC_SECURITY_SID_H_
#define SANDBOX_WIN_SRC_SECURITY_SID_H_

#include <stddef.h>
#include <stdint.h>

#include <optional>
#include <string>
#include <vector>

namespace sandbox {

// The well-known SIDs by number; the numbering is shared by every sandbox rule.
enum KnownSid : int {
  kKnownSidNull = 0,                          // S-1-0-0
  kKnownSidWorld = 1,                         // S-1-1-0 (everyone)
  kKnownSidCreatorOwner = 2,                  // S-1-3-0
  kKnownSidNetwork = 3,                       // S-1-5-2
  kKnownSidBatch = 4,                         // S-1-5-3
  kKnownSidInteractive = 5,                   // S-1-5-4
  kKnownSidService = 6,                       // S-1-5-6
  kKnownSidAnonymous = 7,                     // S-1-5-7
  kKnownSidPrincipalSelf = 8,                 // S-1-5-10
  kKnownSidAuthenticatedUsers = 9,            // S-1-5-11
  kKnownSidRestrictedCode = 10,               // S-1-5-12
  kKnownSidLocalSystem = 11,                  // S-1-5-18
  kKnownSidLocalService = 12,                 // S-1-5-19
  kKnownSidNetworkService = 13,               // S-1-5-20
  kKnownSidAdministrators = 14,               // S-1-5-32-544
  kKnownSidUsers = 15,                        // S-1-5-32-545
  kKnownSidGuests = 16,                       // S-1-5-32-546
  kKnownSidUntrustedLabel = 17,               // S-1-16-0
  kKnownSidLowLabel = 18,                     // S-1-16-4096
  kKnownSidMediumLabel = 19,                  // S-1-16-8192
  kKnownSidHighLabel = 20,                    // S-1-16-12288
  kKnownSidSystemLabel = 21,                  // S-1-16-16384
  kKnownSidWriteRestricted = 22,              // S-1-5-33
  kKnownSidOwnerRights = 23,                  // S-1-3-4
  kKnownSidAllApplicationPackages = 24,       // S-1-15-2-1
  kKnownSidAllRestrictedApplicationPackages = 25,  // S-1-15-2-2
  kKnownSidCount = 26,
};

class Sid {
 public:
  // Up to 15 sub-authorities, as Windows allows.
  static constexpr int kMaxSubAuthorities = 15;

  // The known SID `number` (a KnownSid), nullopt for a number outside the table.
  [[nodiscard]] static std::optional<Sid> FromKnown(int number);
  // S-1-16-`rid`, a mandatory-label SID.
  static Sid FromIntegrityRid(uint32_t rid);
  // Any SID from its parts; nullopt for more than 15 sub-authorities.
  [[nodiscard]] static std::optional<Sid> FromParts(uint64_t authority,
                                                    const std::vector<uint32_t>& sub_authorities);
  // A copy of the SID at `data` when its `size` bytes hold exactly one well-formed SID
  // (revision 1, at most 15 sub-authorities); nullopt otherwise.
  [[nodiscard]] static std::optional<Sid> FromBytes(const void* data, size_t size);
  // A copy of a SID of which only the start is known to be readable (a PSID that a
  // Windows call returned): the length is taken from its count byte.
  [[nodiscard]] static std::optional<Sid> FromSidPointer(const void* sid);
  // A fresh per-spawn SID: revision 1, the null authority and four sub-authorities
  // taken from `random` (little-endian).
  static Sid FromRandomBytes(const uint8_t (&random)[16]);

  // The PSID form: the address of the bytes (valid while this object lives).
  void* get() const { return const_cast<uint8_t*>(bytes_.data()); }
  size_t size() const { return bytes_.size(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  uint64_t authority() const;
  std::vector<uint32_t> sub_authorities() const;
  // "S-1-5-32-544"; authorities of 2^32 and more are written in hexadecimal ("0x...").
  std::string ToString() const;

  bool operator==(const Sid& other) const { return bytes_ == other.bytes_; }
  bool operator!=(const Sid& other) const { return bytes_ != other.bytes_; }

 private:
  explicit Sid(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::vector<uint8_t> bytes_;
};

}  // namespace sandbox

#endif  // SANDBOX_WIN_SRC_SECURITY_SID_H_

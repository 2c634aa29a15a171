#include "profile.h"

#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "faults.h"

namespace vbsi {

namespace {

const char* const kOldPack = "Oracle VM VirtualBox Extension Pack";
const char* const kNewPack = "Oracle VirtualBox Extension Pack";

const char* const kDescription70 =
    "Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host Controller, Host Webcam, "
    "VirtualBox RDP, PXE ROM, Disk Encryption, NVMe, full VM encryption.";
const char* const kDescription61 =
    "Oracle Cloud Infrastructure integration, USB 2.0 and USB 3.0 Host Controller, Host Webcam, "
    "VirtualBox RDP, PXE ROM, Disk Encryption, NVMe.";
const char* const kDescription724 =
    "Oracle Cloud Infrastructure integration, VirtualBox RDP, PXE ROM, Disk Encryption, full VM "
    "encryption.";
const char* const kDescription726 = "Oracle Cloud Infrastructure integration, PXE ROM.";
const char* const kCrypto = "VBoxPuelCrypto";

// name, version, release, API, pack, VRDE module, description, crypto module, label width,
// head, aborted-saved, hyphenated, x86, audio driver, VRDE built in, vmsave line,
// encryption pack line, user language
const Profile kProfiles[] = {
    {"6.1", "6.1.50r161033", "6.1.50 r161033", "6_1", kOldPack, "VBoxVRDP", kDescription61, nullptr,
     14, InfoHead::plain, false, false, false, false, false, false, false, false},
    {"7.0", "7.0.14r161095", "7.0.14 r161095", "7_0", kOldPack, "VBoxVRDP", kDescription70, kCrypto,
     16, InfoHead::encryption_line, true, true, false, true, false, true, true, true},
    // The pack was renamed within 7.1.x: 7.1.6 and 7.1.10 still show the old name.
    {"7.1.6", "7.1.6r167084", "7.1.6 r167084", "7_1", kOldPack, "VBoxVRDP", kDescription70, kCrypto,
     16, InfoHead::encryption_key, true, true, true, true, false, true, true, true},
    {"7.1.10", "7.1.10r169112", "7.1.10 r169112", "7_1", kOldPack, "VBoxVRDP", kDescription70,
     kCrypto, 16, InfoHead::encryption_key, true, true, true, true, false, true, true, true},
    {"7.1", "7.1.12r169651", "7.1.12 r169651", "7_1", kNewPack, "VBoxVRDP", kDescription70, kCrypto,
     16, InfoHead::encryption_key, true, true, true, true, false, true, true, true},
    {"7.2.0", "7.2.4r170995", "7.2.4 r170995", "7_2", kNewPack, "VBoxVRDP", kDescription724,
     kCrypto, 16, InfoHead::encryption_key, true, true, true, true, false, true, true, true},
    {"7.2.6", "7.2.6r172322", "7.2.6 r172322", "7_2", kNewPack, "", kDescription726, "", 16,
     InfoHead::encryption_key, true, true, true, true, true, true, true, true},
};

// Index 1 is the 7.0 row; it must move along with the table's order.
const Profile& default_profile() { return kProfiles[1]; }
const Profile& profile_7110() { return kProfiles[3]; }

}  // namespace

// The match is exact, not by prefix: "7.1" finds the row that reports 7.1.12, while "7.1.4" finds
// nothing.
const Profile* profile_named(const std::string& name) {
    for (const Profile& p : kProfiles)
        if (name == p.name) return &p;
    return nullptr;
}

// Each comparison is an upper bound, so they must stay in ascending order. "7.1.4r165100" parses
// as 7, 1, 4 because the number stops at the "r"; it passes the first two bounds and lands on the
// 7.1.10 row.
const Profile& profile_for_version(const std::string& version) {
    int a = 0, b = 0, c = 0;
    // Two numbers are enough: "7.2" leaves c at 0 and gets the 7.2.0 row. With fewer, the text
    // counts as unreadable and the default applies.
    if (sscanf(version.c_str(), "%d.%d.%d", &a, &b, &c) < 2) return default_profile();
    auto v = std::tie(a, b, c);
    if (v < std::make_tuple(7, 0, 0)) return kProfiles[0];
    if (v < std::make_tuple(7, 1, 0)) return kProfiles[1];
    // Even 7.1.6 gets the 7.1.10 row here; the 7.1.6 row is reached by its name only.
    if (v < std::make_tuple(7, 1, 12)) return profile_7110();
    if (v < std::make_tuple(7, 2, 0)) return kProfiles[4];
    if (v < std::make_tuple(7, 2, 6)) return kProfiles[5];
    return kProfiles[6];
}

const Profile& current_profile(Faults& faults) {
    // A name that matches no row is not an error: the search goes on to the environment variable,
    // and from there to the version rule.
    if (const FaultRule* r = faults.first("profile", false))
        if (const Profile* p = profile_named(r->arg)) return *p;
    if (const char* env = getenv("VBOX_STANDIN_PROFILE"))
        if (const Profile* p = profile_named(env)) return *p;
    // A version rule ends the search, since profile_for_version has an answer for unreadable text
    // as well.
    if (const FaultRule* r = faults.first("version", false)) return profile_for_version(r->arg);
    return default_profile();
}

}  // namespace vbsi

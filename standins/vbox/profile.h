// The VirtualBox versions the stand-in plays, as data: what a caller meets that differs
// between 6.1, 7.0, 7.1, 7.2.0-7.2.5 and 7.2.6 and later. Commands look facts up here
// instead of comparing versions themselves.
#pragma once

#include <string>

namespace vbsi {

class Faults;

// First lines of `showvminfo --machinereadable`: 6.1 has none of these, 7.0 prints a
// human "Encryption:" line even there, 7.1 on a key and the platform.
enum class InfoHead { plain, encryption_line, encryption_key };

struct Profile {
    const char* name;              // "6.1", "7.0", "7.1.6", "7.1.10", "7.1", "7.2.0", "7.2.6"
    const char* version;           // what --version prints
    const char* release;           // in log headers: "7.0.14 r161095"
    const char* api_version;       // `list systemproperties`
    const char* pack_name;         // the extension pack in `list extpacks`
    const char* vrde_module;       // its "VRDE Module:"; empty once the server is built in
    const char* pack_description;  // its "Description:"
    const char* crypto_module;     // its "Crypto Module:"; null: no such line (6.1)
    int pack_label_width;          // the extension pack listing pads its labels to this
    InfoHead info_head;
    bool aborted_saved;         // the state "aborted-saved" exists
    bool hyphenated_options;    // modifyvm's 7.x spellings (--nat-pf1, --cable-connected1)
    bool x86_options;           // --x86-hwvirtex and the other platform options
    bool audio_driver;          // --audio-driver, --audio-enabled; --audio is deprecated
    bool vrde_built_in;         // remote desktop without an extension pack, where the base
                                // package's VBoxVRDP library is installed
    bool vmsave_line;           // `list hostinfo` has "Processor supports virt. vmsave/vmload"
    bool encryption_pack_line;  // `list systemproperties` has "VM encryption ExtPack:"
    bool user_language;         // `list systemproperties` shows "User language:"
};

// 6.1's own shapes (unquoted group names, older list texts).
inline bool is_61(const Profile& p) { return p.api_version[0] == '6'; }

// 7.1 on: a saved state the VM process cannot load closes the session before the
// power-up; only VBox.log names the cause.
inline bool session_closes_on_bad_state(const Profile& p) {
    return std::string(p.api_version) >= "7_1";
}

// The profile of that name, or null.
const Profile* profile_named(const std::string& name);
// The profile for a version text ("7.1.4r165100"): 6.1 for anything older than 7.0.
const Profile& profile_for_version(const std::string& version);
// The profile in force: the fault file's `profile NAME` rule, else VBOX_STANDIN_PROFILE,
// else the version a `version` rule reports, else 7.0.
const Profile& current_profile(Faults& faults);

}  // namespace vbsi

// modifyvm: every setting is applied to a copy and saved only when all succeeded.
#include <algorithm>

#include "cmd.h"
#include "util.h"
#include "vboxerr.h"

namespace vbsi {

namespace {

const char* kFile = "VBoxManageModifyVM.cpp";

// Value errors that name no API call end here. It does not return, so a caller can use the value
// it has just checked straight after the test, without an else.
[[noreturn]] void bad_arg(const std::string& msg) { fail_plain(msg, 1); }

[[noreturn]] void setter_error(const std::string& msg, const char* code, const std::string& call) {
    fail_api(msg, code, "MachineWrap", "IMachine", call, kFile);
}

// Takes the option's value off the list, so it must run exactly once per option. The rejected text
// goes into the message together with the spelling the user typed, which is why opt is passed in.
bool onoff(Opts& o, const std::string& opt) {
    std::string v = o.value();
    bool b = false;
    if (!parse_onoff(v, b)) bad_arg("Invalid " + opt + " argument '" + v + "'");
    return b;
}

// "--nic1" -> ("--nic", 1); old and hyphenated 7.x spellings share a stem.
bool split_indexed(const std::string& opt, std::string& stem, int& index) {
    // p walks back from the end to the start of the trailing digits. For "--nic1", six characters
    // long, it stops at 5, which splits off the stem "--nic" and the index 1.
    size_t p = opt.size();
    while (p > 0 && isdigit(static_cast<unsigned char>(opt[p - 1]))) --p;
    // Refuses an option without trailing digits, and one with nothing between the dashes and the
    // digits: "--1" gives p == 2. On any false return stem and index keep their old values.
    if (p == opt.size() || p < 3) return false;
    long long n = 0;
    // Three digits at most, so n cannot pass 999 and the cast to int below loses nothing. The
    // index may still be 0, as in "--nic0", so each caller has to check its own range.
    if (opt.size() - p > 3 || !parse_int(opt.substr(p), n)) return false;
    stem = opt.substr(0, p);
    index = static_cast<int>(n);
    return true;
}

// Checks only that the value is a number. Limits are the caller's job, because they and the
// wording of their errors differ from option to option.
long long number(Opts& o, const std::string& opt) {
    std::string v = o.value();
    long long n = 0;
    if (!parse_int(v, n)) bad_arg("Invalid " + opt + " argument '" + v + "'");
    return n;
}

void add_nat_rule(Hardware& h, const std::string& text) {
    std::vector<std::string> f = split(text, ',');
    if (f.size() != 6) bad_arg("Invalid --natpf1 argument '" + text + "'");
    NatRule r;
    r.name = f[0];
    // Stored in lower case so that the clash test below can compare protocols directly: "TCP" and
    // "tcp" count as the same one. The error message quotes the text as typed.
    r.proto = lower(f[1]);
    if (r.proto != "tcp" && r.proto != "udp")
        bad_arg("Invalid proto '" + f[1] + "' specfied for NIC 1");
    long long hp = 0, gp = 0;
    if (!parse_int(f[3], hp) || hp < 0 || hp > 65535 || !parse_int(f[5], gp) || gp < 0 ||
        gp > 65535)
        bad_arg("Invalid --natpf1 argument '" + text + "'");
    r.host_ip = f[2];
    r.host_port = static_cast<int>(hp);
    r.guest_ip = f[4];
    r.guest_port = static_cast<int>(gp);
    // An empty name is replaced by one built from the rule, such as "tcp_8080_80". This has to
    // come before the loop, so that a generated name is tested for duplicates too.
    if (r.name.empty()) r.name = r.proto + "_" + std::to_string(hp) + "_" + std::to_string(gp);
    // Two separate clashes are refused: a name already in use, and the same protocol, host address
    // and host port under another name. Addresses are compared as text. The same host port is
    // accepted for tcp and udp side by side.
    for (const auto& x : h.nat_rules) {
        if (x.name == r.name)
            fail_api("A NAT rule of this name already exists", "NS_ERROR_INVALID_ARG",
                     "NATEngineWrap", "INATEngine",
                     "AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), "
                     "RTStrToUInt16(strHostPort), "
                     "Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))",
                     kFile);
        if (x.host_port == r.host_port && x.host_ip == r.host_ip && x.proto == r.proto)
            fail_code_only("NS_ERROR_INVALID_ARG",
                           "A NAT rule for this host port and this host IP already exists",
                           "AddRedirect(Bstr(strName).raw(), proto, Bstr(strHostIp).raw(), "
                           "RTStrToUInt16(strHostPort), "
                           "Bstr(strGuestIp).raw(), RTStrToUInt16(strGuestPort))",
                           kFile);
    }
    h.nat_rules.push_back(r);
}

// Options this version knows: 6.1 has none of the hyphenated 7.x spellings but
// --clipboard-mode, the platform options (--x86-...) come with 7.1, and the audio driver
// and enable options with 7.0.
bool spelled_for(const Profile& p, const std::string& opt) {
    // The special cases must come before the general hyphen test: "--x86-hwvirtex",
    // "--audio-driver" and "--clipboard-mode" all contain an inner hyphen and would otherwise be
    // judged by hyphenated_options.
    if (starts_with(opt, "--x86-")) return p.x86_options;
    if (opt == "--audio-driver" || opt == "--audio-enabled") return p.audio_driver;
    if (opt == "--clipboard-mode") return true;
    // The search starts at 2 to skip the leading dashes: "--nic-type1" has a hyphen at 5,
    // "--nictype1" has none. A true result does not mean the option exists; an unknown name still
    // falls through to the last branch of cmd_modifyvm.
    if (opt.size() > 2 && opt.find('-', 2) != std::string::npos) return p.hyphenated_options;
    return true;
}

}  // namespace

// An addition reads the rule text in a and ignores b; a deletion reads the rule name in b and
// ignores a. It changes the Hardware it is given: modifyvm passes its working copy, while
// controlvm passes the settings of the machine itself.
void apply_natpf(Hardware& h, const std::string& a, const std::string& b, bool is_delete) {
    if (!is_delete) {
        add_nat_rule(h, a);
        return;
    }
    // Names are compared exactly, case included. add_nat_rule refuses duplicates, so removing the
    // first match is enough.
    auto it = std::find_if(h.nat_rules.begin(), h.nat_rules.end(),
                           [&b](const NatRule& r) { return r.name == b; });
    if (it == h.nat_rules.end())
        fail_code_only("NS_ERROR_INVALID_ARG", "Invalid argument value",
                       "RemoveRedirect(Bstr(ValueUnion.psz).raw())", kFile);
    h.nat_rules.erase(it);
}

// Options alike in shape, as data: their spellings (nullptr-terminated), the setting
// and, where VirtualBox refuses the change on a saved machine, the setter it names.
struct OnOffOption {
    // Eight slots including the closing nullptr, so at most seven spellings. The USB row fills
    // them all; another spelling there needs a larger array.
    const char* spellings[8];
    // A pointer to member, so that the single assignment in cmd_modifyvm can write whichever bool
    // the row names.
    bool Hardware::*field;
    const char* saved_refused;  // null: allowed on a saved machine
};

// Spellings in one row share one field. All USB options write h.usb, so the last one given
// decides: "--usbohci on --usbxhci off" leaves usb false.
const OnOffOption kOnOff[] = {
    {{"--hwvirtex", "--x86-hwvirtex", nullptr},
     &Hardware::hwvirtex,
     "SetHWVirtExProperty(HWVirtExPropertyType_Enabled, ValueUnion.f)"},
    {{"--acpi", nullptr}, &Hardware::acpi, "COMSETTER(ACPIEnabled)(ValueUnion.f)"},
    {{"--ioapic", nullptr}, &Hardware::ioapic, "COMSETTER(IOAPICEnabled)(ValueUnion.f)"},
    {{"--usb", "--usbohci", "--usb-ohci", "--usbehci", "--usb-ehci", "--usbxhci", "--usb-xhci",
      nullptr},
     &Hardware::usb,
     nullptr},
    {{"--vrde", nullptr}, &Hardware::vrde, nullptr},
};

// A number in a range: "<what><N><unit> (must be in range [lo, hi]<unit>)" when outside.
struct NumberOption {
    const char* spellings[3];
    // Both ends belong to the range.
    long long lo, hi;
    const char* what;
    const char* unit;
    const char* setter;
    // A separate flag, unlike the null pointer in OnOffOption, because setter is also needed for
    // the range error. The CPU cap has a setter to name and yet may be changed on a saved machine.
    bool saved_refused;
    // Captureless lambdas convert to this plain function pointer. They run after the range check,
    // so their casts to int cannot lose digits.
    void (*store)(Hardware&, long long);
};

// "--memory 2" yields "Invalid RAM size: 2 MB (must be in range [4, 2097152] MB)". An empty unit
// drops out of the text, as in "Invalid virtual CPU count: 65 (must be in range [1, 64])".
const NumberOption kNumbers[] = {
    {{"--memory", nullptr},
     4,
     2097152,
     "Invalid RAM size: ",
     " MB",
     "COMSETTER(MemorySize)(ValueUnion.u32)",
     true,
     [](Hardware& h, long long v) { h.memory_mb = v; }},
    {{"--cpus", nullptr},
     1,
     64,
     "Invalid virtual CPU count: ",
     "",
     "COMSETTER(CPUCount)(ValueUnion.u32)",
     true,
     [](Hardware& h, long long v) { h.cpus = static_cast<int>(v); }},
    {{"--cpuexecutioncap", "--cpu-execution-cap", nullptr},
     1,
     100,
     "Invalid CPU execution cap value: ",
     "",
     "COMSETTER(CPUExecutionCap)(ValueUnion.u32)",
     false,
     [](Hardware& h, long long v) { h.cpu_cap = static_cast<int>(v); }},
};

// The row whose spellings hold opt, or null.
template <class T, size_t N>
const T* row_for(const T (&table)[N], const std::string& opt) {
    // The inner loop stops at the nullptr that ends each row's spellings; a row without it would
    // be read past its end. The match is exact and case-sensitive.
    for (const T& row : table)
        for (const char* const* s = row.spellings; *s; ++s)
            if (opt == *s) return &row;
    return nullptr;
}

// The first argument names the machine, the rest are options taken from left to right. Each option
// is tried against the two tables and then against the named branches, and a branch takes as many
// values as it needs. Later options see the effect of earlier ones, because they all work on the
// same copy h.
void cmd_modifyvm(Cmd& c) {
    if (c.args.empty()) fail_syntax("Not enough parameters");
    Machine& m = c.st.need(c.args[0], kFile);
    require_unlocked(c, m, kFile);
    Hardware h = m.hw;
    std::string name = m.name, description = m.description;
    bool saved = m.state == "saved";
    // Refuses a change while the machine has a saved state; call is the setter the error names.
    // Branches that leave this out accept the change on a saved machine as well.
    auto mutable_only = [&](const std::string& call) {
        if (saved)
            setter_error("The machine is not mutable (state is Saved)", "VBOX_E_INVALID_VM_STATE",
                         call);
    };
    Opts o(c.args, 1, 1);
    if (o.done()) fail_syntax("Not enough parameters");
    while (!o.done()) {
        std::string opt = o.next();
        // Must precede the table lookups: their rows list the spellings of every version together
        // and would accept one that this profile lacks.
        if (!spelled_for(c.profile, opt)) unknown_option(opt, 1);
        std::string stem;
        int idx = 0;
        if (const OnOffOption* r = row_for(kOnOff, opt)) {
            // Here the refusal comes before the value is read, so a saved machine reports its
            // state even if the value is bad too.
            if (r->saved_refused) mutable_only(r->saved_refused);
            h.*(r->field) = onoff(o, opt);
        } else if (const NumberOption* n = row_for(kNumbers, opt)) {
            long long v = number(o, opt);
            if (v < n->lo || v > n->hi)
                setter_error(std::string(n->what) + std::to_string(v) + n->unit +
                                 " (must be in range [" + std::to_string(n->lo) + ", " +
                                 std::to_string(n->hi) + "]" + n->unit + ")",
                             "NS_ERROR_INVALID_ARG", n->setter);
            // The range was tested first, so "--memory 2" on a saved machine gets the range error
            // and not the state error.
            if (n->saved_refused) mutable_only(n->setter);
            n->store(h, v);
        } else if (opt == "--name")
            name = o.value();
        else if (opt == "--description")
            description = o.value();
        else if (opt == "--ostype" || opt == "--os-type") {
            std::string v = o.value(), canon, desc;
            if (!find_os_type(v, canon, desc))
                setter_error("Guest OS type '" + v + "' is invalid", "NS_ERROR_INVALID_ARG",
                             "COMSETTER(OSTypeId)(Bstr(ValueUnion.psz).raw())");
            mutable_only("COMSETTER(OSTypeId)(Bstr(ValueUnion.psz).raw())");
            h.os_type = canon;
        } else if (split_indexed(opt, stem, idx) && stem == "--boot") {
            std::string v = o.value();
            // Slots are numbered from 1 on the command line and from 0 in the array: "--boot2
            // disk" sets h.boot[1]. Naming the same device in two slots is accepted.
            if (idx < 1 || idx > 4) unknown_option(opt, 1);
            if (v != "none" && v != "floppy" && v != "dvd" && v != "disk" && v != "net")
                bad_arg("Invalid boot device '" + v + "'");
            h.boot[idx - 1] = v;
        } else if (split_indexed(opt, stem, idx) &&
                   (stem == "--nic" || stem == "--nictype" || stem == "--nic-type" ||
                    stem == "--cableconnected" || stem == "--cable-connected" ||
                    stem == "--bridgeadapter" || stem == "--bridge-adapter" ||
                    stem == "--nicspeed" || stem == "--nic-speed" || stem == "--natdnsproxy" ||
                    stem == "--nat-dns-proxy" || stem == "--natpf" || stem == "--nat-pf" ||
                    stem == "--nicbandwidthgroup" || stem == "--nic-bandwidth-group" ||
                    stem == "--macaddress" || stem == "--mac-address")) {
            // Two different refusals: "--nic9" is no option at all, while "--nic2" is a known
            // option for an adapter this configuration lacks. Past both tests the index is 1, so
            // the fields below need no index.
            if (idx < 1 || idx > 8) unknown_option(opt, 1);
            if (idx != 1)
                bad_arg("Only network adapter 1 is available in this configuration (" + opt + ")");
            if (stem == "--nic") {
                std::string v = o.value();
                static const char* kModes[] = {"none",   "null",     "nat",     "bridged",
                                               "intnet", "hostonly", "generic", "natnetwork"};
                if (std::none_of(std::begin(kModes), std::end(kModes),
                                 [&v](const char* k) { return v == k; }))
                    bad_arg("Invalid type '" + v + "' specfied for NIC 1");
                mutable_only("COMSETTER(AttachmentType)");
                h.nic = v;
            } else if (stem == "--nictype" || stem == "--nic-type") {
                std::string v = o.value();
                static const char* kTypes[] = {"Am79C970A", "Am79C973", "Am79C960", "82540EM",
                                               "82543GC",   "82545EM",  "virtio"};
                auto it = std::find_if(std::begin(kTypes), std::end(kTypes),
                                       [&v](const char* k) { return iequals(v, k); });
                if (it == std::end(kTypes))
                    bad_arg("Invalid NIC type '" + v + "' specified for NIC 1");
                // Matching ignores case, but the table's spelling is stored: "VIRTIO" becomes
                // "virtio". Code that reads nic_type can rely on one form.
                h.nic_type = *it;
            } else if (stem == "--cableconnected" || stem == "--cable-connected") {
                h.cable = onoff(o, opt);
            } else if (stem == "--bridgeadapter" || stem == "--bridge-adapter") {
                std::string v = o.value();
                h.bridge_adapter = v == "none" ? "" : v;
            } else if (stem == "--nicspeed" || stem == "--nic-speed") {
                long long v = number(o, opt);
                if (v < 0 || v > 100000000)
                    setter_error("Invalid line speed value: " + std::to_string(v),
                                 "NS_ERROR_INVALID_ARG", "COMSETTER(LineSpeed)(ValueUnion.u32)");
                h.nic_speed = v;
            } else if (stem == "--natdnsproxy" || stem == "--nat-dns-proxy") {
                h.nat_dns_proxy = onoff(o, opt);
            } else if (stem == "--natpf" || stem == "--nat-pf") {
                std::string v = o.value();
                // "delete" takes a second value, the rule's name. It cannot be mistaken for a
                // rule, since a rule needs six comma-separated fields.
                if (v == "delete")
                    apply_natpf(h, "", o.value(), true);
                else
                    apply_natpf(h, v, "", false);
            } else if (stem == "--nicbandwidthgroup" || stem == "--nic-bandwidth-group") {
                std::string v = o.value();
                // "none" unbinds the adapter. Any other name must be among the groups in h, so
                // that the binding does not point at a missing group.
                if (v == "none")
                    h.nic_bwgroup.clear();
                else if (std::none_of(h.bwgroups.begin(), h.bwgroups.end(),
                                      [&v](const BandwidthGroup& g) { return g.name == v; }))
                    fail_api("Could not find a bandwidth group named '" + v + "'",
                             "VBOX_E_OBJECT_NOT_FOUND", "BandwidthControlWrap", "IBandwidthControl",
                             "GetBandwidthGroup(bwGroup.raw(), bwGroup.asOutParam())", kFile);
                else
                    h.nic_bwgroup = v;
            } else {
                std::string v = o.value();
                // A generated address passes through the same check as a typed one. The check
                // wants twelve hex digits without separators: "080027A1B2C3" passes,
                // "08:00:27:A1:B2:C3" is 17 characters long and fails.
                if (v == "auto") v = new_mac();
                if (v.size() != 12 || !std::all_of(v.begin(), v.end(), [](char ch) {
                        return isxdigit(static_cast<unsigned char>(ch));
                    }))
                    setter_error("Invalid MAC address format", "NS_ERROR_INVALID_ARG",
                                 "COMSETTER(MACAddress)(Bstr(ValueUnion.psz).raw())");
                h.mac = v;
            }
        } else if (split_indexed(opt, stem, idx) && (stem == "--uart" || stem == "--lpt")) {
            bool is_uart = stem == "--uart";
            if (idx < 1 || idx > (is_uart ? 4 : 2)) unknown_option(opt, 1);
            std::string v = o.value();
            bool enable = true;
            if (v == "off")
                enable = false;
            else {
                // Any value but "off" is an I/O base and must be followed by an IRQ, so the option
                // takes two values. Base 0 in strtoll lets "0x3f8" and "1016" mean the same. Both
                // numbers are only checked; what is kept is whether the port is enabled.
                std::string irq = o.value();
                long long base = strtoll(v.c_str(), nullptr, 0), n = 0;
                if (base <= 0 || !parse_int(irq, n))
                    bad_arg("Invalid " + opt + " argument '" + v + "'");
            }
            mutable_only(is_uart ? "COMSETTER(Enabled)(TRUE)" : "COMSETTER(Enabled)(TRUE)");
            if (idx <= 2) (is_uart ? h.uart : h.lpt)[idx - 1] = enable;
        } else if (opt == "--audio" || opt == "--audio-driver") {
            std::string v = o.value();
            static const char* kDrivers[] = {"none",  "null",      "default", "oss", "alsa",
                                             "pulse", "coreaudio", "dsound",  "was"};
            if (std::none_of(std::begin(kDrivers), std::end(kDrivers),
                             [&v](const char* k) { return v == k; }))
                bad_arg("Invalid " + opt + " argument '" + v + "'");
            if (opt == "--audio" && c.profile.audio_driver)
                err("Warning: --audio is deprecated and will be removed soon. Use --audio-driver "
                    "instead!\n");
            // "--audio-driver none" is stored as "null", because "none" in h.audio stands for
            // audio switched off, the value that --audio-enabled writes and tests.
            h.audio = (opt == "--audio-driver" && v == "none") ? "null" : v;
        } else if (opt == "--audio-enabled") {
            // Switching on changes h.audio only if it was "none"; a chosen driver stays. Switching
            // off overwrites the driver, so "alsa" followed by off and on ends as "default".
            bool b = onoff(o, opt);
            if (!b)
                h.audio = "none";
            else if (h.audio == "none")
                h.audio = "default";
        } else if (opt == "--clipboard" || opt == "--clipboard-mode" || opt == "--draganddrop" ||
                   opt == "--drag-and-drop") {
            std::string v = o.value();
            if (v != "disabled" && v != "hosttoguest" && v != "guesttohost" && v != "bidirectional")
                bad_arg("Invalid " + opt + " argument '" + v + "'");
            (opt.find("clip") != std::string::npos ? h.clipboard : h.draganddrop) = v;
        } else if (opt == "--vrdeextpack" || opt == "--vrde-extpack") {
            std::string v = o.value();
            // "default" and "null" are both stored as an empty string, so a reader has one value
            // to test for.
            h.vrde_extpack = v == "default" || v == "null" ? "" : v;
        } else if (opt == "--vrdeauthlibrary" || opt == "--vrde-auth-library") {
            std::string v = o.value();
            h.vrde_authlib = v == "default" || v == "null" ? "" : v;
        } else if (opt == "--vrdeauthtype" || opt == "--vrde-auth-type") {
            std::string v = o.value();
            if (v != "null" && v != "external" && v != "guest")
                bad_arg("Invalid --vrdeauthtype argument '" + v + "'");
            h.vrde_auth = v;
        } else if (opt == "--vrdeport" || opt == "--vrde-port") {
            std::string v = o.value();
            // Replaced before the character test, which letters would fail. Lists and ranges such
            // as "5000,5010-5012" pass; the test covers characters only, not the size or order of
            // the ports.
            if (v == "default") v = "3389";
            if (v.empty() || v.find_first_not_of("0123456789,-") != std::string::npos)
                bad_arg("Invalid --vrdeport argument '" + v + "'");
            h.vrde_ports = v;
        } else {
            unknown_option(opt, 1);
        }
    }
    // Reached only after the last option went through, since every error above leaves the
    // function. The machine is marked dirty even if the new values equal the old ones.
    m.hw = h;
    m.name = name;
    m.description = description;
    m.dirty = true;
}

}  // namespace vbsi

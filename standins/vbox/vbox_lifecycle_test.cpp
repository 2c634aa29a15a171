// A machine's whole life through the VBoxManage program, and its VM process model.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

#include "vbox_test_util.h"

namespace vbtest {
namespace {

// Records its environment, then counts in the shared folder until stopped.
const char* kCountingGuest =
    "#!/bin/sh\n"
    "echo \"restored=$VBOX_GUEST_RESTORED floppy=$VBOX_GUEST_FLOPPY shared=$VBOX_GUEST_SHARED\" > "
    "env.$$\n"
    "mv env.$$ env.txt\n"
    "echo \"guest started from $(pwd)\"\n"
    "i=0\n"
    "while true; do i=$((i+1)); echo $i > count; sleep 0.05; done\n";

using VboxStandinLifecycle = VBoxTest;

TEST_F(VboxStandinLifecycle, CreateConfigureRunCheckpointAndRemove) {
    const std::string vm = "quelk_life";
    const std::string disk = slot + "/vm_image.vdi", floppy = slot + "/vm_floppy.img";
    spit(disk, kCountingGuest);
    spit(floppy, std::string(1474560 / 1024, '\0'));

    Outcome r = vbm({"-q", "createvm", "--name", vm, "--basefolder", slot, "--ostype", "Linux26",
                     "--register"});
    ASSERT_EQ(r.exit_code, 0) << r.all();
    EXPECT_NE(r.out.find("Virtual machine 'quelk_life' is created and registered."),
              std::string::npos);
    EXPECT_NE(r.out.find("Settings file: '" + slot + "/quelk_life/quelk_life.vbox'"),
              std::string::npos);
    ASSERT_TRUE(exists(slot + "/quelk_life/quelk_life.vbox"));

    // The configuration the controller sends, in its order.
    std::vector<std::vector<std::string>> config = {
        {"modifyvm", vm, "--description", "result \"one\"\nsecond line"},
        {"modifyvm", vm, "--memory", "256"},
        {"modifyvm", vm, "--cpus", "2"},
        {"modifyvm", vm, "--acpi", "on", "--ioapic", "on"},
        {"modifyvm", vm, "--boot1", "disk", "--boot2", "dvd", "--boot3", "none", "--boot4", "none"},
        {"modifyvm", vm, "--nic1", "nat", "--natdnsproxy1", "on", "--cableconnected1", "off"},
        {"modifyvm", vm, "--cableconnected1", "on"},
        {"modifyvm", vm, "--usb", "off"},
        {"modifyvm", vm, "--uart1", "off", "--uart2", "off"},
        {"modifyvm", vm, "--lpt1", "off", "--lpt2", "off"},
        {"modifyvm", vm, "--audio", "none"},
        {"modifyvm", vm, "--clipboard", "disabled"},
        {"modifyvm", vm, "--draganddrop", "disabled"},
        {"modifyvm", vm, "--hwvirtex", "off"},
        {"storagectl", vm, "--name", "Hard Disk Controller", "--add", "ide", "--controller",
         "PIIX4"},
        {"storagectl", vm, "--name", "Floppy Controller", "--add", "floppy"},
        {"storageattach", vm, "--storagectl", "Hard Disk Controller", "--port", "0", "--device",
         "0", "--type", "hdd", "--setuuid", "", "--medium", disk},
        {"storageattach", vm, "--storagectl", "Floppy Controller", "--port", "0", "--device", "0",
         "--medium", floppy},
        {"bandwidthctl", vm, "add", vm + "_net", "--type", "network", "--limit", "1024G"},
        {"modifyvm", vm, "--natpf1", ",tcp,127.0.0.1,40123,,80"},
        {"modifyvm", vm, "--vrde", "on", "--vrdeextpack", "default", "--vrdeauthlibrary", "default",
         "--vrdeauthtype", "external", "--vrdeport", "40200"},
        {"sharedfolder", "add", vm, "--name", "shared", "--hostpath", slot + "/shared"},
    };
    for (const auto& c : config) {
        Outcome cr = vbm(c);
        ASSERT_EQ(cr.exit_code, 0) << c[0] << " " << c[2] << ": " << cr.all();
        EXPECT_EQ(cr.all().find("(0x"), std::string::npos) << cr.all();
    }

    std::string mr = info(vm);
    for (const char* want : {"name=\"quelk_life\"",
                             "memory=256",
                             "cpus=2",
                             "VMState=\"poweroff\"",
                             "acpi=\"on\"",
                             "boot1=\"disk\"",
                             "boot2=\"dvd\"",
                             "nic1=\"nat\"",
                             "cableconnected1=\"on\"",
                             "hwvirtex=\"off\"",
                             "usb=\"off\"",
                             "uart1=\"off\"",
                             "audio=\"none\"",
                             "Forwarding(0)=\"tcp_40123_80,tcp,127.0.0.1,40123,,80\"",
                             "vrde=\"on\"",
                             "vrdeports=\"40200\"",
                             "vrdeauthtype=\"external\"",
                             "SharedFolderNameMachineMapping1=\"shared\"",
                             "BandwidthGroup0=\"quelk_life_net\",Network,1099511627776",
                             "description=\"result \\\"one\\\"\nsecond line\""})
        EXPECT_NE(mr.find(want), std::string::npos) << want << "\n" << mr;
    EXPECT_EQ(mr.find("vrdeextpack="), std::string::npos) << "\"default\" is the default pack";
    std::string uuid = mr.substr(mr.find("UUID=\"") + 6, 36);

    Outcome hd = vbm({"showhdinfo", disk});
    ASSERT_EQ(hd.exit_code, 0) << hd.all();
    EXPECT_NE(hd.out.find("In use by VMs:  quelk_life (UUID: " + uuid + ")"), std::string::npos)
        << hd.out;

    // Start: detached VM process, guest running in the shared folder.
    Outcome st = vbm({"-q", "startvm", vm, "--type", "headless"});
    ASSERT_EQ(st.exit_code, 0) << st.all();
    EXPECT_EQ(st.out,
              "Waiting for VM \"quelk_life\" to power on...\nVM \"quelk_life\" has been "
              "successfully started.\n");
    EXPECT_EQ(state(vm), "running");
    int pid = vm_pid(vm);
    ASSERT_GT(pid, 0) << vm_log(vm);
    EXPECT_TRUE(alive(pid));
    EXPECT_NE(parent_of(pid), getpid());
    EXPECT_NE(session_of(pid), session_of(getpid()));
    ASSERT_TRUE(eventually([&] { return exists(slot + "/shared/env.txt"); }));
    EXPECT_EQ(slurp(slot + "/shared/env.txt"),
              "restored= floppy=" + floppy + " shared=" + slot + "/shared\n");
    ASSERT_TRUE(eventually([&] { return vm_log(vm).find("Guest Log:") != std::string::npos; }));
    std::string log = vm_log(vm);
    EXPECT_NE(log.find("VMMDev: Guest Log: "), std::string::npos);
    EXPECT_NE(log.find("main     guest started from " + slot + "/shared"), std::string::npos)
        << log;
    std::vector<int> guests = children_of(pid);
    ASSERT_EQ(guests.size(), 1u);
    int guest = guests[0];

    // Pause stops the guest's process group; resume continues it.
    ASSERT_EQ(vbm({"controlvm", vm, "pause"}).exit_code, 0);
    EXPECT_EQ(state(vm), "paused");
    EXPECT_TRUE(eventually([&] { return proc_state(guest) == 'T'; }));
    std::string frozen = slurp(slot + "/shared/count");
    Outcome snap = vbm({"snapshot", vm, "take", "quelk_100"});
    ASSERT_EQ(snap.exit_code, 0) << snap.all();
    EXPECT_NE(snap.out.find("Snapshot taken. UUID: "), std::string::npos);
    EXPECT_EQ(slurp(slot + "/shared/count"), frozen);
    EXPECT_EQ(state(vm), "paused");
    ASSERT_EQ(vbm({"controlvm", vm, "resume"}).exit_code, 0);
    EXPECT_EQ(state(vm), "running");
    EXPECT_TRUE(eventually([&] { return slurp(slot + "/shared/count") != frozen; }));

    // A second checkpoint; the stale one goes.
    std::string first_uuid = snap.out.substr(snap.out.find("UUID: ") + 6, 36);
    ASSERT_EQ(vbm({"snapshot", vm, "take", "quelk_200"}).exit_code, 0);
    Outcome list = vbm({"snapshot", vm, "list"});
    EXPECT_NE(list.out.find("   Name: quelk_100 (UUID: " + first_uuid + ")\n"), std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("      Name: quelk_200 (UUID: "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(") *\n"), std::string::npos);
    Outcome del = vbm({"snapshot", vm, "delete", first_uuid});
    ASSERT_EQ(del.exit_code, 0) << del.all();
    list = vbm({"snapshot", vm, "list"});
    EXPECT_EQ(list.out.find("quelk_100"), std::string::npos);
    EXPECT_NE(list.out.find("   Name: quelk_200 (UUID: "), std::string::npos) << list.out;

    // Throttles and the network switch of a running machine.
    ASSERT_EQ(vbm({"controlvm", vm, "cpuexecutioncap", "60"}).exit_code, 0);
    ASSERT_EQ(vbm({"bandwidthctl", vm, "set", vm + "_net", "--limit", "512K"}).exit_code, 0);
    ASSERT_EQ(vbm({"controlvm", vm, "setlinkstate1", "off"}).exit_code, 0);
    mr = info(vm);
    EXPECT_NE(mr.find("cpuexecutioncap=60"), std::string::npos);
    EXPECT_NE(mr.find("cableconnected1=\"off\""), std::string::npos);
    EXPECT_NE(mr.find("BandwidthGroup0=\"quelk_life_net\",Network,524288"), std::string::npos)
        << mr;
    EXPECT_NE(mr.find("vrdeport=40200"), std::string::npos);

    // Save the state: the processes go, the next start resumes with the flag set.
    Outcome save = vbm({"controlvm", vm, "savestate"});
    ASSERT_EQ(save.exit_code, 0) << save.all();
    EXPECT_NE(save.err.find("100%"), std::string::npos);
    EXPECT_EQ(state(vm), "saved");
    EXPECT_NE(info(vm).find("VMStateFile=\""), std::string::npos);
    EXPECT_FALSE(alive(pid));
    EXPECT_FALSE(alive(guest));
    ASSERT_EQ(vbm({"startvm", vm, "--type", "headless"}).exit_code, 0);
    ASSERT_TRUE(
        eventually([&] { return slurp(slot + "/shared/env.txt").find("restored=saved") == 0; }));
    int pid2 = vm_pid(vm);
    EXPECT_NE(pid2, pid);
    EXPECT_TRUE(alive(pid2));

    // Power off, go back to the checkpoint, start from it.
    Outcome off = vbm({"controlvm", vm, "poweroff"});
    ASSERT_EQ(off.exit_code, 0) << off.all();
    EXPECT_EQ(state(vm), "poweroff");
    EXPECT_FALSE(alive(pid2));
    Outcome rc = vbm({"snapshot", vm, "restorecurrent"});
    ASSERT_EQ(rc.exit_code, 0) << rc.all();
    EXPECT_NE(rc.out.find("Restoring snapshot 'quelk_200'"), std::string::npos);
    EXPECT_EQ(state(vm), "saved");  // taken online
    ASSERT_EQ(vbm({"startvm", vm}).exit_code, 0);
    ASSERT_TRUE(
        eventually([&] { return slurp(slot + "/shared/env.txt").find("restored=snapshot") == 0; }));
    ASSERT_EQ(vbm({"controlvm", vm, "poweroff"}).exit_code, 0);
    int pid3 = vm_pid(vm);

    // Removal in the controller's order; the media files go with --delete.
    EXPECT_EQ(vbm({"snapshot", vm, "delete", "quelk_200"}).exit_code, 0);
    EXPECT_EQ(vbm({"bandwidthctl", vm, "remove", vm + "_net"}).exit_code, 0);
    EXPECT_EQ(vbm({"storagectl", vm, "--name", "Hard Disk Controller", "--remove"}).exit_code, 0);
    EXPECT_EQ(vbm({"storagectl", vm, "--name", "Floppy Controller", "--remove"}).exit_code, 0);
    // A link in the machine's folder goes, what it points to stays.
    ASSERT_EQ(mkdir((slot + "/outside").c_str(), 0755), 0);
    spit(slot + "/outside/keep.txt", "keep");
    ASSERT_EQ(symlink((slot + "/outside").c_str(), (slot + "/quelk_life/Logs/link").c_str()), 0);
    Outcome un = vbm({"unregistervm", vm, "--delete"});
    ASSERT_EQ(un.exit_code, 0) << un.all();
    EXPECT_FALSE(exists(slot + "/quelk_life/quelk_life.vbox"));
    EXPECT_FALSE(exists(slot + "/quelk_life"));
    EXPECT_EQ(slurp(slot + "/outside/keep.txt"), "keep");
    EXPECT_EQ(vbm({"list", "vms"}).out, "");
    EXPECT_EQ(vbm({"showvminfo", vm}).exit_code, 1);
    Outcome cm = vbm({"closemedium", "disk", disk, "--delete"});
    ASSERT_EQ(cm.exit_code, 0) << cm.all();
    EXPECT_FALSE(exists(disk));
    ASSERT_EQ(vbm({"closemedium", "floppy", floppy, "--delete"}).exit_code, 0);
    EXPECT_FALSE(exists(floppy));
    EXPECT_EQ(vbm({"list", "hdds"}).out, "");
    EXPECT_FALSE(alive(pid3));
    EXPECT_TRUE(exists(home + "/VBoxSVC.log"));
    EXPECT_NE(slurp(home + "/VBoxSVC.log").find(" main     "), std::string::npos);
}

// Covers three endings: a guest that exits by itself, a guest killed by a signal, and a VM process
// that is killed. The first counts as a power off, the other two as aborted.
TEST_F(VboxStandinLifecycle, GuestEndingPowersOffAndASignalAborts) {
    make_vm("ends", "#!/bin/sh\necho bye\n");
    ASSERT_EQ(vbm({"startvm", "ends"}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return state("ends") == "poweroff"; }));
    // The script prints one word and exits at once, so this also checks that output written just
    // before the end still gets into the log.
    EXPECT_NE(vm_log("ends").find("main     bye"), std::string::npos);
    EXPECT_FALSE(alive(vm_pid("ends")));

    make_vm("killed",
            "#!/bin/sh\nsleep 300 &\necho $! > sleeper.pid\nwhile true; do sleep 0.05; done\n");
    ASSERT_EQ(vbm({"startvm", "killed"}).exit_code, 0);
    int pid = vm_pid("killed");
    std::vector<int> guests = children_of(pid);
    ASSERT_EQ(guests.size(), 1u);
    // The shell creates the file before echo fills it, so the wait is for content and not for
    // existence.
    ASSERT_TRUE(eventually([&] { return !slurp(slot + "/shared/sleeper.pid").empty(); }));
    int first_sleeper = std::atoi(slurp(slot + "/shared/sleeper.pid").c_str());
    // Kills the guest's shell alone. Its background sleep survives that and has to be ended by the
    // VM process, which is checked two steps below.
    kill(guests[0], SIGKILL);
    EXPECT_TRUE(eventually([&] { return state("killed") == "aborted"; }));
    EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(eventually([&] { return !alive(first_sleeper); }));

    // The VM process dying leaves the machine aborted too, and its guest goes with it,
    // background children included.
    std::remove((slot + "/shared/sleeper.pid").c_str());
    // The same machine must start again after an abort. The pid file was removed first, or the
    // wait below would be satisfied by the first run's sleeper.
    ASSERT_EQ(vbm({"startvm", "killed"}).exit_code, 0);
    pid = vm_pid("killed");
    guests = children_of(pid);
    ASSERT_EQ(guests.size(), 1u);
    ASSERT_TRUE(eventually([&] { return !slurp(slot + "/shared/sleeper.pid").empty(); }));
    int sleeper = std::atoi(slurp(slot + "/shared/sleeper.pid").c_str());
    EXPECT_TRUE(alive(sleeper));
    // SIGKILL leaves the VM process no chance to run finish or to save its record, so "aborted"
    // has to be worked out from outside it, and its guest has to go without its help.
    kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return state("killed") == "aborted"; }));
    EXPECT_TRUE(eventually([&] { return !alive(guests[0]); }));
    EXPECT_TRUE(eventually([&] { return !alive(sleeper); }));
}

// What a guest starts outside its process group (a new session) goes with the machine too,
// however the machine stops; a stalled VM process still reads as running meanwhile.
// The release log takes 32768 lines from a guest in one VM process, then mutes it until the
// next start.
TEST_F(VboxStandinLifecycle, ChattyGuestIsMutedUntilTheNextStart) {
    make_vm("chatty", "#!/bin/sh\nseq 1 33000 | sed 's/^/line /'\necho after\nexec sleep 300\n");
    ASSERT_EQ(vbm({"startvm", "chatty"}).exit_code, 0);
    ASSERT_TRUE(
        log_shows("chatty", "32768 messages from group DEV_VMM_BACKDOOR (#92), muting it.", 60));
    ASSERT_EQ(vbm({"controlvm", "chatty", "poweroff"}).exit_code, 0);
    std::string log = vm_log("chatty");
    size_t muted = log.find("muting it.");
    size_t lines = 0;
    for (size_t at = log.find("Guest Log:"); at != std::string::npos;
         at = log.find("Guest Log:", at + 1))
        ++lines;
    EXPECT_EQ(lines, 32768u);
    EXPECT_NE(log.find("main     line 32768\n"), std::string::npos);
    EXPECT_EQ(log.find("Guest Log:", muted), std::string::npos);
    EXPECT_EQ(log.find("main     after"), std::string::npos);
    // A new VM process logs the guest again; the muted log is kept as VBox.log.1.
    ASSERT_EQ(vbm({"startvm", "chatty"}).exit_code, 0);
    EXPECT_TRUE(log_shows("chatty", "main     line 1\n"));
    EXPECT_NE(slurp(slot + "/chatty/Logs/VBox.log.1").find("muting it."), std::string::npos);
    ASSERT_EQ(vbm({"controlvm", "chatty", "poweroff"}).exit_code, 0);
}

// What a guest starts outside its process group (a new session) goes with the machine too,
// however the machine stops; a stalled VM process still reads as running meanwhile.
TEST_F(VboxStandinLifecycle, NothingTheGuestStartedOutlivesTheMachine) {
    // guest_rest follows the common start of the script, which launches the daemon. stop receives
    // the machine's name and the VM process's pid and brings the machine down; final_state is what
    // must be reported afterwards. For "guestexit" stop does nothing, as the script ends by itself
    // after 0.2 s.
    struct Case {
        std::string vm, guest_rest;
        std::function<void(const std::string&, int)> stop;
        std::string final_state;
    } cases[] = {
        {"poweroff", "while true; do sleep 0.05; done\n",
         [this](const std::string& vm, int) {
             EXPECT_EQ(vbm({"controlvm", vm, "poweroff"}).exit_code, 0);
         },
         "poweroff"},
        {"guestexit", "sleep 0.2\nexit 0\n", [](const std::string&, int) {}, "poweroff"},
        {"vmkilled", "while true; do sleep 0.05; done\n",
         [this](const std::string& vm, int pid) {
             // A stopped process cannot answer on its control socket, yet it exists, so the state
             // must read as running. SIGKILL works on a stopped process as well, so no SIGCONT is
             // needed.
             kill(pid, SIGSTOP);
             EXPECT_EQ(state(vm), "running");
             kill(pid, SIGKILL);
         },
         "aborted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vm);
        // Named after the machine, so a file from an earlier case cannot be taken for this one's.
        std::string pidfile = slot + "/shared/daemon." + c.vm;
        make_vm(c.vm, "#!/bin/sh\nsetsid sleep 300 &\necho $! > daemon.$VBOX_GUEST_NAME\n" +
                          c.guest_rest);
        ASSERT_EQ(vbm({"startvm", c.vm}).exit_code, 0);
        int pid = vm_pid(c.vm);
        ASSERT_TRUE(eventually([&] { return !slurp(pidfile).empty(); }));
        int daemon = std::atoi(slurp(pidfile).c_str());
        // Makes sure the daemon did run; without this its absence later on would prove nothing.
        ASSERT_TRUE(alive(daemon));
        // setsid runs in the child after $! is known, so the new session may come a little later.
        EXPECT_TRUE(eventually([&] { return session_of(daemon) != session_of(pid); }))
            << "the daemon did not leave the guest's session";
        c.stop(c.vm, pid);
        EXPECT_TRUE(eventually([&] { return state(c.vm) == c.final_state; })) << state(c.vm);
        // The daemon has left the guest's session, so a signal to the guest's process group does
        // not reach it. It goes only if the clean-up looks for descendants as well.
        EXPECT_TRUE(eventually([&] { return !alive(daemon); }));
        // Wider than the check before: no process belonging to this home may remain, the VM
        // process included.
        EXPECT_TRUE(eventually([&] { return processes_of_home(home).empty(); }));
    }
}

// "Guest Log:" time stamps are the guest's clock: it stands still while paused and goes on
// from where a saved state or an online snapshot stopped it.
TEST_F(VboxStandinLifecycle, GuestClockGoesOnFromWhereItsStateWasSaved) {
    // Collects the guest clock stamps of a log as seconds, in the order of the lines: a line with
    // "Guest Log: 00:01:02.5" gives 62.5. Text after the key that does not parse as three numbers
    // is passed over.
    auto stamps = [](const std::string& log) {
        std::vector<double> out;
        const std::string key = "Guest Log: ";
        for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1)) {
            int h = 0, m = 0;
            double s = 0;
            if (sscanf(log.c_str() + p + key.size(), "%d:%d:%lf", &h, &m, &s) == 3)
                out.push_back(h * 3600 + m * 60 + s);
        }
        return out;
    };
    // Gives -1 when there is no stamp yet, so a wait for some minimum goes on instead of ending
    // early.
    auto last_stamp = [&](const std::string& vm) {
        auto s = stamps(vm_log(vm));
        return s.empty() ? -1.0 : s.back();
    };
    const std::string vm = "clock";
    make_vm(vm, "#!/bin/sh\nwhile true; do echo tick; sleep 0.05; done\n");
    ASSERT_EQ(vbm({"startvm", vm}).exit_code, 0);
    // Lets the clock get clearly away from zero, so that a later start from zero could be told
    // from a restored one.
    ASSERT_TRUE(eventually([&] { return last_stamp(vm) >= 0.3; }));
    ASSERT_EQ(vbm({"controlvm", vm, "pause"}).exit_code, 0);
    double before_pause = last_stamp(vm);
    // Taken while paused, so it holds the clock as it stood at before_pause or slightly after.
    ASSERT_EQ(vbm({"snapshot", vm, "take", "online"}).exit_code, 0);
    usleep(800 * 1000);
    ASSERT_EQ(vbm({"controlvm", vm, "resume"}).exit_code, 0);
    // The number of stamps so far is also the index of the next one, which is how the first tick
    // after the resume is picked out below.
    size_t seen = stamps(vm_log(vm)).size();
    ASSERT_TRUE(eventually([&] { return stamps(vm_log(vm)).size() > seen; }));
    double after_resume = stamps(vm_log(vm))[seen];
    // The machine was paused for at least 0.8 s. Had the clock run on, the gap would be at least
    // that; 0.6 leaves room for the 0.05 s between ticks and for a slow host.
    EXPECT_LT(after_resume - before_pause, 0.6) << "the clock ran while paused";
    // Moves the clock at least 1.5 s past the resume, so the online snapshot and the saved state
    // lie far enough apart for the comparisons below to tell them from each other.
    ASSERT_TRUE(eventually([&] { return last_stamp(vm) >= after_resume + 1.5; }));
    ASSERT_EQ(vbm({"controlvm", vm, "savestate"}).exit_code, 0);
    double at_save = last_stamp(vm);
    // A snapshot of the saved machine holds that saved state.
    ASSERT_EQ(vbm({"snapshot", vm, "take", "fromsaved"}).exit_code, 0);

    // Starts the machine, takes the first stamp and powers off again. Each start begins a new log,
    // so the first stamp in it belongs to this run. EXPECT is used because ASSERT returns without
    // a value, which a lambda returning a double cannot do.
    auto first_stamp_of_next_run = [&]() {
        EXPECT_EQ(vbm({"startvm", vm}).exit_code, 0);
        double first = -1;
        EXPECT_TRUE(eventually([&] {
            auto s = stamps(vm_log(vm));
            if (s.empty()) return false;
            first = s.front();
            return true;
        }));
        EXPECT_EQ(vbm({"controlvm", vm, "poweroff"}).exit_code, 0);
        return first;
    };
    // The saved state is used up by this start, and the power off inside the helper leaves the
    // machine without one.
    EXPECT_GE(first_stamp_of_next_run(), at_save);
    ASSERT_EQ(vbm({"snapshot", vm, "restore", "online"}).exit_code, 0);
    EXPECT_EQ(state(vm), "saved");
    double from_online = first_stamp_of_next_run();
    EXPECT_GE(from_online, before_pause);
    // The lower bound alone would also hold for the later saved clock. Being below at_save shows
    // that the clock came from the online snapshot: with 0.4 at the pause and 2.1 at the save, the
    // first stamp has to lie between them.
    EXPECT_LT(from_online, at_save);
    // The state saved earlier has been run from and powered off since, so this works only if the
    // snapshot kept its own copy of it.
    ASSERT_EQ(vbm({"snapshot", vm, "restore", "fromsaved"}).exit_code, 0);
    EXPECT_EQ(state(vm), "saved");
    EXPECT_GE(first_stamp_of_next_run(), at_save);
    EXPECT_EQ(state(vm), "poweroff");
}

// The VM process takes none of its caller's signal set-up: with SIGCHLD ignored by the caller,
// the guest's end would never be seen.
TEST_F(VboxStandinLifecycle, CallerSignalSetupDoesNotReachTheMachine) {
    make_vm("sigs", "#!/bin/sh\nsleep 0.2\necho done\n");
    // An empty trap makes the shell ignore these signals, and ignored signals stay ignored across
    // exec, so VBoxManage and what it starts would inherit that unless it is undone.
    Outcome r = vbm({"startvm", "sigs"}, "trap '' CHLD INT TERM");
    ASSERT_EQ(r.exit_code, 0) << r.all();
    // The guest ends after about 0.2 s. Reaching "poweroff", and not "aborted" or an endless
    // "running", shows that its exit status was received.
    EXPECT_TRUE(eventually([&] { return state("sigs") == "poweroff"; })) << state("sigs");
    EXPECT_NE(vm_log("sigs").find("main     done"), std::string::npos);
}

TEST_F(VboxStandinLifecycle, GuestCpuUseShowsInTheProcessTree) {
    make_vm("busy", "#!/bin/sh\nwhile true; do :; done\n");
    ASSERT_EQ(vbm({"startvm", "busy"}).exit_code, 0);
    int pid = vm_pid("busy");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return tree_cpu_seconds(pid) > 0.3; })) << tree_cpu_seconds(pid);
    // Under an execution cap the guest is duty-cycled: it is seen stopped now and then.
    ASSERT_EQ(vbm({"controlvm", "busy", "cpuexecutioncap", "20"}).exit_code, 0);
    int guest = children_of(pid).at(0);
    EXPECT_TRUE(eventually([&] { return proc_state(guest) == 'T'; }));
    EXPECT_TRUE(log_shows("busy", "execution cap changed to 20%"));
    ASSERT_EQ(vbm({"controlvm", "busy", "poweroff"}).exit_code, 0);
    EXPECT_FALSE(alive(guest));
}

// The guest writes its two byte counts to the file named in its environment, received before sent,
// and debugvm has to report exactly those numbers.
TEST_F(VboxStandinLifecycle, ByteCountersComeFromTheGuest) {
    make_vm("net",
            "#!/bin/sh\necho \"1000 234\" > \"$VBOX_GUEST_NETSTAT\"\nwhile true; do sleep 0.05; "
            "done\n");
    ASSERT_EQ(vbm({"startvm", "net"}).exit_code, 0);
    Outcome rx;
    // The machine may be up before the script has written its counts, so the query is repeated.
    // Each one makes the VM process read the file again.
    EXPECT_TRUE(eventually([&] {
        rx = vbm({"debugvm", "net", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
        return rx.out.find("c=\"1000\"") != std::string::npos;
    })) << rx.all();
    // Compared whole: the star in the pattern has to come back as the real device name, and the
    // closing blank line belongs to the output.
    EXPECT_EQ(rx.out,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
              "<Counter c=\"1000\" unit=\"bytes\" "
              "name=\"/Devices/e1000#0/ReceiveBytes\"/>\n</Statistics>\n\n");
    // No wait is needed, since both counts are taken from one line together; once 1000 was seen,
    // 234 is there too.
    Outcome tx = vbm({"debugvm", "net", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_NE(
        tx.out.find("<Counter c=\"234\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>"),
        std::string::npos);
}

TEST_F(VboxStandinLifecycle, ReregisteringTheSettingsFileKeepsEverything) {
    make_vm("again", "#!/bin/sh\nexit 0\n");
    // A changed memory size makes sure that more than default values has to survive.
    ASSERT_EQ(vbm({"modifyvm", "again", "--memory", "300"}).exit_code, 0);
    std::string before = info("again");
    // Without --delete the settings file stays on disk, which the registration below relies on.
    ASSERT_EQ(vbm({"unregistervm", "again"}).exit_code, 0);
    EXPECT_EQ(vbm({"showvminfo", "again"}).exit_code, 1);
    Outcome hd = vbm({"showhdinfo", slot + "/again.vdi"});
    EXPECT_EQ(hd.out.find("In use by VMs"), std::string::npos);
    // Closing without --delete forgets the disk but keeps its file. Registering the machine then
    // has to bring the disk back from the settings file alone.
    ASSERT_EQ(vbm({"closemedium", "disk", slot + "/again.vdi"}).exit_code, 0);
    Outcome reg = vbm({"registervm", slot + "/again/again.vbox"});
    ASSERT_EQ(reg.exit_code, 0) << reg.all();
    // The whole listing is compared, so a new UUID or a lost attachment would fail here as well as
    // a lost setting.
    EXPECT_EQ(info("again"), before);
}

// Six threads each create and change a machine of their own under one shared home. If two commands
// read and rewrote the shared list without excluding each other, one machine would be missing at
// the end.
TEST_F(VboxStandinLifecycle, ConcurrentCommandsStayConsistent) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([this, i] {
            std::string n = "vm" + std::to_string(i);
            vbm({"createvm", "--name", n, "--basefolder", slot, "--register"});
            vbm({"modifyvm", n, "--memory", std::to_string(200 + i)});
        });
    // The commands' own results are not checked in the threads; what counts is the state found
    // after all have finished.
    for (auto& t : threads) t.join();
    std::string vms = vbm({"list", "vms"}).out;
    for (int i = 0; i < 6; ++i) {
        std::string n = "vm" + std::to_string(i);
        // The quotes and the brace tie the match to one whole name in the list.
        EXPECT_NE(vms.find("\"" + n + "\" {"), std::string::npos) << vms;
        // A different size for each machine, 200 to 205, shows up settings that got mixed between
        // them; the newline keeps 200 from matching a longer number.
        EXPECT_NE(info(n).find("memory=" + std::to_string(200 + i) + "\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace vbtest

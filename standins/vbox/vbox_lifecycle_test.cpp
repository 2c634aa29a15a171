// A machine's whole life through the VBoxManage program, and its VM process model.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

using Lifecycle = VBoxTest;

TEST_F(Lifecycle, CreateConfigureRunCheckpointAndRemove) {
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
                             "BandwidthGroup0=\"quelk_life_net,Network,1099511627776\"",
                             "description=\"result \\\"one\\\"\nsecond line\""})
        EXPECT_NE(mr.find(want), std::string::npos) << want << "\n" << mr;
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
    EXPECT_NE(mr.find("BandwidthGroup0=\"quelk_life_net,Network,524288\""), std::string::npos)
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
    Outcome un = vbm({"unregistervm", vm, "--delete"});
    ASSERT_EQ(un.exit_code, 0) << un.all();
    EXPECT_FALSE(exists(slot + "/quelk_life/quelk_life.vbox"));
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

TEST_F(Lifecycle, GuestEndingPowersOffAndASignalAborts) {
    make_vm("ends", "#!/bin/sh\necho bye\n");
    ASSERT_EQ(vbm({"startvm", "ends"}).exit_code, 0);
    EXPECT_TRUE(eventually([&] { return state("ends") == "poweroff"; }));
    EXPECT_NE(vm_log("ends").find("main     bye"), std::string::npos);
    EXPECT_FALSE(alive(vm_pid("ends")));

    make_vm("killed",
            "#!/bin/sh\nsleep 300 &\necho $! > sleeper.pid\nwhile true; do sleep 0.05; done\n");
    ASSERT_EQ(vbm({"startvm", "killed"}).exit_code, 0);
    int pid = vm_pid("killed");
    std::vector<int> guests = children_of(pid);
    ASSERT_EQ(guests.size(), 1u);
    ASSERT_TRUE(eventually([&] { return !slurp(slot + "/shared/sleeper.pid").empty(); }));
    int first_sleeper = std::atoi(slurp(slot + "/shared/sleeper.pid").c_str());
    kill(guests[0], SIGKILL);
    EXPECT_TRUE(eventually([&] { return state("killed") == "aborted"; }));
    EXPECT_FALSE(alive(pid));
    EXPECT_TRUE(eventually([&] { return !alive(first_sleeper); }));

    // The VM process dying leaves the machine aborted too, and its guest goes with it,
    // background children included.
    std::remove((slot + "/shared/sleeper.pid").c_str());
    ASSERT_EQ(vbm({"startvm", "killed"}).exit_code, 0);
    pid = vm_pid("killed");
    guests = children_of(pid);
    ASSERT_EQ(guests.size(), 1u);
    ASSERT_TRUE(eventually([&] { return !slurp(slot + "/shared/sleeper.pid").empty(); }));
    int sleeper = std::atoi(slurp(slot + "/shared/sleeper.pid").c_str());
    EXPECT_TRUE(alive(sleeper));
    kill(pid, SIGKILL);
    EXPECT_TRUE(eventually([&] { return state("killed") == "aborted"; }));
    EXPECT_TRUE(eventually([&] { return !alive(guests[0]); }));
    EXPECT_TRUE(eventually([&] { return !alive(sleeper); }));
}

TEST_F(Lifecycle, GuestCpuUseShowsInTheProcessTree) {
    make_vm("busy", "#!/bin/sh\nwhile true; do :; done\n");
    ASSERT_EQ(vbm({"startvm", "busy"}).exit_code, 0);
    int pid = vm_pid("busy");
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(eventually([&] { return tree_cpu_seconds(pid) > 0.3; })) << tree_cpu_seconds(pid);
    // Under an execution cap the guest is duty-cycled: it is seen stopped now and then.
    ASSERT_EQ(vbm({"controlvm", "busy", "cpuexecutioncap", "20"}).exit_code, 0);
    int guest = children_of(pid).at(0);
    EXPECT_TRUE(eventually([&] { return proc_state(guest) == 'T'; }));
    EXPECT_NE(vm_log("busy").find("execution cap changed to 20%"), std::string::npos);
    ASSERT_EQ(vbm({"controlvm", "busy", "poweroff"}).exit_code, 0);
    EXPECT_FALSE(alive(guest));
}

TEST_F(Lifecycle, ByteCountersComeFromTheGuest) {
    make_vm("net",
            "#!/bin/sh\necho \"1000 234\" > \"$VBOX_GUEST_NETSTAT\"\nwhile true; do sleep 0.05; "
            "done\n");
    ASSERT_EQ(vbm({"startvm", "net"}).exit_code, 0);
    Outcome rx;
    EXPECT_TRUE(eventually([&] {
        rx = vbm({"debugvm", "net", "statistics", "--pattern", "/Devices/*/ReceiveBytes"});
        return rx.out.find("c=\"1000\"") != std::string::npos;
    })) << rx.all();
    EXPECT_EQ(rx.out,
              "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<Statistics>\n"
              "<Counter c=\"1000\" unit=\"bytes\" "
              "name=\"/Devices/e1000#0/ReceiveBytes\"/>\n</Statistics>\n\n");
    Outcome tx = vbm({"debugvm", "net", "statistics", "--pattern", "/Devices/*/TransmitBytes"});
    EXPECT_NE(
        tx.out.find("<Counter c=\"234\" unit=\"bytes\" name=\"/Devices/e1000#0/TransmitBytes\"/>"),
        std::string::npos);
}

TEST_F(Lifecycle, ReregisteringTheSettingsFileKeepsEverything) {
    make_vm("again", "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(vbm({"modifyvm", "again", "--memory", "300"}).exit_code, 0);
    std::string before = info("again");
    ASSERT_EQ(vbm({"unregistervm", "again"}).exit_code, 0);
    EXPECT_EQ(vbm({"showvminfo", "again"}).exit_code, 1);
    Outcome hd = vbm({"showhdinfo", slot + "/again.vdi"});
    EXPECT_EQ(hd.out.find("In use by VMs"), std::string::npos);
    ASSERT_EQ(vbm({"closemedium", "disk", slot + "/again.vdi"}).exit_code, 0);
    Outcome reg = vbm({"registervm", slot + "/again/again.vbox"});
    ASSERT_EQ(reg.exit_code, 0) << reg.all();
    EXPECT_EQ(info("again"), before);
}

TEST_F(Lifecycle, ConcurrentCommandsStayConsistent) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([this, i] {
            std::string n = "vm" + std::to_string(i);
            vbm({"createvm", "--name", n, "--basefolder", slot, "--register"});
            vbm({"modifyvm", n, "--memory", std::to_string(200 + i)});
        });
    for (auto& t : threads) t.join();
    std::string vms = vbm({"list", "vms"}).out;
    for (int i = 0; i < 6; ++i) {
        std::string n = "vm" + std::to_string(i);
        EXPECT_NE(vms.find("\"" + n + "\" {"), std::string::npos) << vms;
        EXPECT_NE(info(n).find("memory=" + std::to_string(200 + i) + "\n"), std::string::npos);
    }
}

}  // namespace
}  // namespace vbtest

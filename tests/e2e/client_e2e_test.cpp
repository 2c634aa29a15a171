// What quelk-client tells a user about a job's end, the machines it leaves and
// the slots it refuses, end to end with vmtender and the VirtualBox stand-in.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "e2e_harness.h"

namespace {

std::string job_xml(const std::string& extra = "") {
    return "<vbox_job>\n<os_name>Linux26</os_name>\n<memory_size_mb>256</memory_size_mb>\n"
           "<enable_shared_directory/>\n" +
           extra + "</vbox_job>\n";
}

const char* const IDLE_GUEST = "#!/bin/sh\necho guest: idle\nwhile :; do sleep 1; done\n";

bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Runs quelk-client with the scenario's environment outside a job run; its output.
std::string client(SCENARIO& s, const std::vector<std::string>& args, int& status) {
    std::string command = "cd '" + s.root + "' && PATH='" + VMT_STANDIN_BIN +
                          ":'\"$PATH\" VBOX_USER_HOME='" + s.home + "' '" + VMT_STANDIN_BIN +
                          "/quelk-client'";
    for (const auto& a : args) command += " '" + a + "'";
    command += " 2>&1";
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        status = -1;
        return out;
    }
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    int st = pclose(p);
    status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

// An idle job killed once its loop runs: its machine is left running.
RUN_RESULT run_then_kill(SCENARIO& s) {
    s.write_job(job_xml());
    s.write_guest(IDLE_GUEST);
    return s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_log("Checkpoint Interval is now"));
        sc.send("kill");
    });
}

TEST(ClientEndToEnd, GuestThatEndsWithoutACompletionFileIsNoted) {
    SCENARIO s("client_no_completion");
    s.write_job(job_xml());
    s.write_guest("#!/bin/sh\necho guest: up\nsleep 2\nexit 3\n");
    RUN_RESULT r = s.run({});
    EVENT o = r.outcome();
    EXPECT_EQ(o.get("kind"), "finished");
    EXPECT_EQ(o.get("status"), "0");
    EXPECT_TRUE(has(o.get("text"), "wrote no completion file")) << o.get("text");
    EXPECT_TRUE(has(o.get("text"), "The guest program exited with status 3")) << o.get("text");
    // A finished job's machine is gone: nothing is reported as left.
    EXPECT_TRUE(r.all("machine_left").empty());

    // The finished slot is refused at once, and --fresh runs it again.
    r = s.run({});
    EXPECT_EQ(r.client_status, 5);
    EXPECT_TRUE(r.all("start").empty());
    EXPECT_TRUE(has(r.first("setup_failed").get("error"), "has finished"))
        << r.first("setup_failed").get("error");
    r = s.run({"--fresh"});
    EXPECT_EQ(r.outcome().get("kind"), "finished");
}

TEST(ClientEndToEnd, TimeoutAsksForAQuitAndNamesTheMachineLeft) {
    SCENARIO s("client_timeout");
    s.write_job(job_xml());
    s.write_guest(IDLE_GUEST);
    // The harness's own --timeout is replaced by this later one.
    RUN_RESULT r = s.run({"--timeout", "6", "--grace", "60"});
    EVENT o = r.outcome();
    EXPECT_EQ(o.get("kind"), "timeout");
    EXPECT_EQ(r.client_status, 4);
    // Asked to quit, it powered the machine off itself and was not killed.
    ASSERT_FALSE(r.all("timeout").empty());
    EXPECT_EQ(r.all("timeout").front().get("action"), "quit");
    EXPECT_EQ(r.all("timeout").size(), 1u);
    EXPECT_EQ(o.get("exit_status"), "0");
    EXPECT_EQ(s.count_invocations({"controlvm", "poweroff"}), 1);
    ASSERT_EQ(r.all("machine_left").size(), 1u);
    std::string name = r.first("machine_left").get("name");
    EXPECT_EQ(r.first("machine_left").get("state"), "poweroff");

    int status = 0;
    std::string listed = client(s, {"machines"}, status);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(has(listed, name) && has(listed, "poweroff") && has(listed, s.slot)) << listed;
    listed = client(s, {"machines", "--json"}, status);
    EXPECT_TRUE(has(listed, "\"name\": \"" + name + "\"") &&
                has(listed, "\"state\": \"poweroff\"") &&
                has(listed, "\"slot\": \"" + s.slot + "\""))
        << listed;
    std::string cleaned = client(s, {"clean"}, status);
    EXPECT_EQ(status, 0) << cleaned;
    EXPECT_TRUE(has(cleaned, "removed " + name)) << cleaned;
    EXPECT_TRUE(s.slot_has("vm_image.vdi"));  // the job's files stay
    EXPECT_TRUE(has(client(s, {"machines"}, status), "No machines"));
}

TEST(ClientEndToEnd, KilledJobLeavesARunningMachineThatCleanRemoves) {
    SCENARIO s("client_killed");
    RUN_RESULT r = run_then_kill(s);
    ASSERT_EQ(r.all("machine_left").size(), 1u);
    EXPECT_EQ(r.first("machine_left").get("state"), "running");
    int status = 0;
    std::string name = r.first("machine_left").get("name");
    std::string cleaned = client(s, {"clean", name}, status);
    EXPECT_EQ(status, 0) << cleaned;
    EXPECT_EQ(s.count_invocations({"controlvm", name, "poweroff"}), 1);
    EXPECT_EQ(s.count_invocations({"unregistervm", name}), 1);
    EXPECT_EQ(s.count_invocations({"unregistervm", "--delete"}), 0);
    EXPECT_TRUE(has(client(s, {"machines"}, status), "No machines"));
    s.stop_leftover_vms();
}

// Two slots running one job directory: each has a machine of its own, and the second
// leaves the first one's machine alone.
TEST(ClientEndToEnd, TwoSlotsOfOneJobHaveMachinesOfTheirOwn) {
    SCENARIO s("client_two_slots");
    RUN_RESULT r = run_then_kill(s);
    ASSERT_EQ(r.all("machine_left").size(), 1u);
    std::string first = r.first("machine_left").get("name");
    std::string slot2 = s.root + "/slot2";
    int driven = s.count_invocations({"controlvm", first});
    int status = 0;
    std::string out =
        client(s,
               {"run", s.job, "--slot", slot2, "--app", std::string(VMT_BIN) + "/vmtender",
                "--progress", "none", "--no-keys", "--at", "3:quit", "--timeout", "60"},
               status);
    EXPECT_EQ(s.count_invocations({"createvm"}), 2) << out;
    EXPECT_TRUE(has(out, "quit as asked")) << out;
    std::string listed = client(s, {"machines"}, status);
    EXPECT_TRUE(has(listed, first) && has(listed, "running")) << listed;
    EXPECT_TRUE(has(listed, slot2) && has(listed, s.slot)) << listed;
    EXPECT_EQ(s.count_invocations({"controlvm", first}), driven)
        << "the second slot drove the first slot's machine";
    s.stop_leftover_vms();
}

// A job whose file has errors is refused before anything starts, with the checker's
// findings; --no-check runs it all the same.
TEST(ClientEndToEnd, JobWithErrorsIsRefusedBeforeItRuns) {
    SCENARIO s("client_check_first");
    s.write_job(job_xml("<enable_shared_dir/>\n"));
    s.write_guest(IDLE_GUEST);
    int status = 0;
    std::string out = client(s, {"run", s.job, "--slot", s.slot, "--progress", "none"}, status);
    EXPECT_EQ(status, 5) << out;
    EXPECT_TRUE(has(out,
                    "vbox_job.xml:5: error: unknown element <enable_shared_dir>, ignored "
                    "(did you mean <enable_shared_directory>?)"))
        << out;
    EXPECT_TRUE(has(out, "run it anyway with --no-check")) << out;
    EXPECT_EQ(s.count_invocations({"createvm"}), 0);
    RUN_RESULT r = s.run({"--timeout", "8"});
    EXPECT_FALSE(r.all("start").empty());
    s.stop_leftover_vms();
}

TEST(ClientEndToEnd, SlotsThatMustNotBeReusedAreRefusedAtOnce) {
    SCENARIO s("client_refusals");
    s.write_job(job_xml());
    s.write_guest(IDLE_GUEST);
    // Quit leaves a slot that can be resumed; an edited job file makes it stale.
    RUN_RESULT r = s.run({}, [](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_log("Checkpoint Interval is now"));
        sc.send("quit");
    });
    EXPECT_TRUE(has(r.outcome().get("text"), "quit as asked")) << r.outcome().get("text");
    s.write_job(job_xml("<job_duration>100</job_duration>\n"));
    r = s.run({});
    EXPECT_EQ(r.client_status, 5);
    ASSERT_EQ(r.all("machine_left").size(), 1u);  // the old run's machine is named
    EXPECT_TRUE(has(r.first("setup_failed").get("error"), "differs"))
        << r.first("setup_failed").get("error");
    // --fresh removes the old machine before it empties the slot.
    r = s.run({"--fresh", "--timeout", "4"});
    EXPECT_EQ(r.outcome().get("kind"), "timeout");
    EXPECT_GE(s.count_invocations({"unregistervm"}), 1);
    s.stop_leftover_vms();
}

// The slot keeps the command that started its job: resume runs it again with every
// option that shapes the job, so the same machine goes on.
TEST(ClientEndToEnd, ResumeRunsTheJobAgainAsItWasStarted) {
    SCENARIO s("client_resume");
    s.write_job(job_xml());
    s.write_guest(IDLE_GUEST);
    int status = 0;
    std::string first =
        client(s,
               {"run", "job", "--slot", "slot", "--slot-number", "3", "--result", "myresult",
                "--checkpoint-period", "7", "--app", std::string(VMT_BIN) + "/vmtender",
                "--progress", "none", "--no-keys", "--at", "4:quit", "--timeout", "60"},
               status);
    EXPECT_EQ(status, 2) << first;
    EXPECT_TRUE(has(first, "resume it: quelk-client resume " + s.slot)) << first;
    EXPECT_FALSE(has(first, "quelk-client run")) << first;
    std::string init = s.slot_file("init_data.xml");
    // From another directory, with an option for this run only.
    std::string again = client(s, {"resume", "slot", "--at", "2:quit"}, status);
    EXPECT_EQ(status, 2) << again;
    EXPECT_TRUE(has(again, "quit as asked")) << again;
    EXPECT_EQ(s.count_invocations({"createvm"}), 1) << again;
    std::string resumed = s.slot_file("init_data.xml");
    for (const char* field : {"<result_name>myresult</result_name>", "<slot>3</slot>",
                              "<checkpoint_period>7</checkpoint_period>"}) {
        EXPECT_TRUE(has(init, field)) << init;
        EXPECT_TRUE(has(resumed, field)) << resumed;
    }
    // The record keeps the command as it was started, not this run's extra option.
    std::string record = s.slot_file("quelk_client.json");
    EXPECT_TRUE(has(record, "\"4:quit\"") && !has(record, "2:quit")) << record;

    // A slot that holds a finished job is refused, and no advice to resume it follows.
    std::string killed = client(s, {"resume", "slot", "--at", "3:kill"}, status);
    ASSERT_TRUE(has(killed, "(state: running)")) << killed;
    write_text_file(s.slot + "/quelk_finish_called", "1\n");
    std::string refused = client(s, {"resume", s.slot}, status);
    EXPECT_EQ(status, 5) << refused;
    EXPECT_TRUE(has(refused, "has finished")) << refused;
    EXPECT_TRUE(has(refused, "remove it: quelk-client clean")) << refused;
    EXPECT_FALSE(has(refused, "resume it")) << refused;
    std::string none = client(s, {"resume", s.root}, status);
    EXPECT_EQ(status, 5) << none;
    EXPECT_TRUE(has(none, "no record of a job")) << none;
    s.stop_leftover_vms();
}

// status reads a slot while its job runs and after its client is gone.
TEST(ClientEndToEnd, StatusShowsWhereTheJobStands) {
    SCENARIO s("client_status");
    s.write_job(job_xml("<fraction_done_filename>progress</fraction_done_filename>\n"));
    s.write_guest(
        "#!/bin/sh\necho 0.25 > progress\necho guest: working\nwhile :; do sleep 1; done\n");
    std::string during_text, during_json;
    RUN_RESULT r = s.run({}, [&](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_log("Checkpoint Interval is now"));
        int status = 0;
        // The record reaches the slot every few seconds: wait for the guest's progress in it.
        ASSERT_TRUE(SCENARIO::wait_until(
            [&] {
                during_text = client(sc, {"status", "slot"}, status);
                return has(during_text, "25.0%");
            },
            30))
            << during_text;
        during_json = client(sc, {"status", "--json", sc.slot}, status);
        sc.send("kill");
    });
    std::string pid = std::to_string(s.job_pid());
    EXPECT_TRUE(has(during_text, "slot " + s.slot)) << during_text;
    EXPECT_TRUE(has(during_text, "running, quelk-client ")) << during_text;
    EXPECT_TRUE(has(during_text, "job program " + pid + " alive")) << during_text;
    EXPECT_TRUE(has(during_text, ", running\n")) << during_text;  // the machine's state
    EXPECT_TRUE(has(during_text, "  last log    ")) << during_text;
    for (const char* key :
         {"\"slots\": [", "\"job_pid\": ", "\"job_alive\": true", "\"fraction_done\": 0.25",
          "\"machines\": [", "\"state\": \"running\"", "\"last_log_line\": "})
        EXPECT_TRUE(has(during_json, key)) << key << "\n" << during_json;
    // Killed with its machine running: the slot says so and how to go on.
    int status = 0;
    std::string after = client(s, {"status"}, status);  // found through the machine
    EXPECT_EQ(status, 0) << after;
    EXPECT_TRUE(has(after, "slot " + s.slot)) << after;
    EXPECT_TRUE(has(after, "go on with it: quelk-client resume " + s.slot)) << after;
    EXPECT_FALSE(has(after, " alive")) << after;
    EXPECT_EQ(r.client_status, 3);
    s.stop_leftover_vms();
}

TEST(ClientEndToEnd, DoctorKnowsTheStandIn) {
    SCENARIO s("client_doctor");
    int status = 0;
    std::string out = client(s, {"doctor"}, status);
    // Only the slots' free space depends on the machine the test runs on.
    EXPECT_LE(status, 1) << out;
    EXPECT_TRUE(has(out, "PASS  kind        the VirtualBox stand-in")) << out;
    EXPECT_TRUE(has(out, "PASS  driver") && has(out, "the stand-in needs none")) << out;
    EXPECT_EQ(s.count_invocations({"createvm"}), 0) << "doctor tried a machine on the stand-in";
    std::string json = client(s, {"doctor", "--json", "--slots", s.root}, status);
    EXPECT_LE(status, 1) << json;
    for (const char* key :
         {"\"result\":", "\"checks\":", "\"name\": \"vboxmanage\"", "\"reason\":", "\"advice\":"})
        EXPECT_TRUE(has(json, key)) << key << "\n" << json;
    EXPECT_TRUE(has(client(s, {"doctor", "--bogus"}, status), "usage: quelk-client doctor"));
    EXPECT_EQ(status, 64);
}

// The completion scripts offer every option the programs take, and bash reads them.
TEST(ClientEndToEnd, CompletionKnowsEveryOption) {
    SCENARIO s("client_completion");
    int status = 0;
    std::string help = client(s, {"--help"}, status);
    std::string bash = read_text_file(VMT_SOURCE_DIR "/packaging/completion/quelk-client.bash");
    std::string zsh = read_text_file(VMT_SOURCE_DIR "/packaging/completion/_quelk-client");
    ASSERT_FALSE(bash.empty() || zsh.empty());
    int options = 0;
    for (std::size_t at = help.find("  --"); at != std::string::npos;
         at = help.find("  --", at + 1)) {
        std::string option = help.substr(at + 2, help.find_first_of(" ,\n", at + 2) - at - 2);
        ++options;
        EXPECT_TRUE(has(bash, option + " ") || has(bash, option + "\n")) << option << " (bash)";
        EXPECT_TRUE(has(zsh, option + " ") || has(zsh, option + "\n") || has(zsh, option + ")"))
            << option << " (zsh)";
    }
    EXPECT_GT(options, 40);
    for (const char* command : {"run", "resume", "check", "doctor", "status", "machines", "clean"})
        EXPECT_TRUE(has(bash, command) && has(zsh, std::string("'") + command + ":")) << command;
    for (const char* script : {"quelk-client.bash", "vmtender.bash"}) {
        std::string check =
            std::string("bash -n '") + VMT_SOURCE_DIR "/packaging/completion/" + script + "'";
        EXPECT_EQ(std::system(check.c_str()), 0) << script;
    }
}

TEST(ClientEndToEnd, DiskImagesAreCopiedEvenWithLinks) {
    SCENARIO s("client_links");
    s.write_job(job_xml());
    s.write_guest(IDLE_GUEST);
    RUN_RESULT r = s.run({"--links"}, [](SCENARIO& sc) {
        ASSERT_TRUE(sc.wait_for_log("Checkpoint Interval is now"));
        // The job file is a soft-link file, the disk the machine runs a copy.
        EXPECT_EQ(sc.slot_file("vbox_job.xml").rfind("<soft_link>", 0), 0u);
        EXPECT_EQ(sc.slot_file("vm_image.vdi").rfind("#!", 0), 0u);
        sc.send("abort");
    });
    EXPECT_EQ(r.outcome().get("status"), "194");
    EXPECT_TRUE(has(r.outcome().get("text"), "the client aborted it")) << r.outcome().get("text");
}

TEST(ClientEndToEnd, EverySampleJobPassesTheCheck) {
    SCENARIO s("client_check");
    DIR* d = opendir(VMT_SOURCE_DIR "/examples");
    ASSERT_NE(d, nullptr);
    int checked = 0;
    while (dirent* e = readdir(d)) {
        std::string dir = std::string(VMT_SOURCE_DIR) + "/examples/" + e->d_name;
        if (e->d_name[0] == '.' || access((dir + "/vbox_job.xml").c_str(), F_OK) != 0) continue;
        if (access((dir + "/vm_image.vdi").c_str(), F_OK) != 0) {
            // A real-guest sample gets scripts/build-guest's bundle as its disk, as the demo does.
            std::string bundle = std::string(VMT_SOURCE_DIR) + "/build/guest/guest-bundle.tar";
            if (access(bundle.c_str(), R_OK) != 0) {
                std::printf("not checked without the guest bundle: %s\n", dir.c_str());
                continue;
            }
            std::string copy = s.root + "/sample_" + e->d_name;
            std::filesystem::copy(dir, copy, std::filesystem::copy_options::recursive);
            std::filesystem::copy_file(bundle, copy + "/vm_image.vdi");
            dir = copy;
        }
        int status = -1;
        std::string out = client(s, {"check", dir}, status);
        EXPECT_EQ(status, 0) << out;
        // What the check says of this host (a 64-bit guest without VT-x, say) is for the
        // host, not the sample: the job itself must have nothing to fix.
        if (!has(out, "no problems found")) {
            EXPECT_TRUE(has(out, " 0 error(s)")) << out;
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) {
                if (!has(line, ": warning: ")) continue;
                EXPECT_TRUE(has(line, "this host")) << line;
            }
        }
        ++checked;
    }
    closedir(d);
    EXPECT_GT(checked, 0);
    int status = -1;
    s.write_job("<vbox_job>\n<memory_size_mb>lots</memory_size_mb>\n</vbox_job>\n");
    std::string out = client(s, {"check", s.job}, status);
    EXPECT_EQ(status, 1) << out;
    EXPECT_TRUE(has(out, "vbox_job.xml:2: error: <memory_size_mb>: value 'lots'")) << out;
    out = client(s, {"check", "--json", s.job}, status);
    EXPECT_EQ(status, 1) << out;
    for (const char* key : {"\"errors\": 3", "\"line\": 2", "\"severity\": \"error\"",
                            "\"text\": \"<memory_size_mb>: value 'lots'"})
        EXPECT_TRUE(has(out, key)) << key << "\n" << out;
}

}  // namespace

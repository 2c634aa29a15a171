/*
 * Turns the argument list into a COMMAND_LINE, picks a pseudo-random checkpoint delay, and prints
 * or logs the usage, version and feature texts. Parsing and the short-cut search are separate
 * walks over the same arguments, so neither depends on the other having run. The image and slot
 * checks use relative names, so their answers depend on the current directory. Apart from the
 * generator that srand reseeds, nothing is kept between calls.
 */
#include "driver/command_line.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/wrapper_log.h"

namespace {

bool is(const char* arg, const char* option) { return std::strcmp(arg, option) == 0; }

// Advances p to the option's value; false when the option is the last argument.
bool take_value(int argc, int& p) {
    // On failure p stays put, so the caller's remaining comparisons still see the option itself.
    if (p + 1 >= argc) return false;
    ++p;
    return true;
}

}  // namespace

void parse_command_line(int argc, const char* const* argv, COMMAND_LINE& cl) {
    for (int p = 1; p < argc; ++p) {
        // Text that is no number reads as 0, the same as an option not given.
        if (is(argv[p], "--trickle") && take_value(argc, p))
            cl.trickle_interval = std::atof(argv[p]);
        if (is(argv[p], "--ncpus") && take_value(argc, p)) cl.ncpus_override = std::atof(argv[p]);
        if (is(argv[p], "--memory_size_mb") && take_value(argc, p))
            cl.memory_override = std::atof(argv[p]);
        if (is(argv[p], "--vmimage") && take_value(argc, p)) cl.vmimage_index = std::atoi(argv[p]);
        // Being compared last, this also matches a word just taken as a value: "--vmimage
        // --register_only" gives index 0 and sets the flag. The reverse fails for earlier options:
        // in "--ncpus --trickle 5" the trickle comparison has already passed.
        if (is(argv[p], "--register_only")) cl.register_only = true;
    }
}

double choose_checkpoint_offset() {
    struct stat st;
    time_t now = time(nullptr);
    unsigned int seed;
    if (stat("vm_image.vdi", &st) == 0) {
        // Unsigned arithmetic lets the product wrap without undefined behaviour; only its low 32
        // bits become the seed.
        uint64_t product = static_cast<uint64_t>(static_cast<int64_t>(st.st_mtime)) *
                           static_cast<uint64_t>(static_cast<int64_t>(now));
        seed = static_cast<unsigned int>(product & 0xffffffffu);
    } else {
        seed = static_cast<unsigned int>(now);
    }
    srand(seed);
    double r = rand() / 2147483647.0;
    // The cast comes before the remainder, so r = 0.5 gives 50000 % 600 = 200, and even r = 1
    // stays in range with 400.
    int offset = static_cast<int>(100000 * r) % 600;
    return offset;
}

SHORT_CUT find_short_cut(int argc, const char* const* argv) {
    // Values are not skipped here, and the first match wins.
    for (int p = 1; p < argc; ++p) {
        if (is(argv[p], "--help")) return SHORT_CUT::help;
        if (is(argv[p], "--version")) return SHORT_CUT::version;
    }
    return SHORT_CUT::none;
}

void note_start_outside_slot() {
    struct stat st;
    // A client always starts us in a slot; outside one a person (or their script) ran us,
    // and the line is for them wherever our standard error goes.
    if (lstat("vbox_job.xml", &st) == 0 || lstat("init_data.xml", &st) == 0) return;
    std::fputs(
        "vmtender: expects to be started by a QUELK client in a slot directory holding "
        "vbox_job.xml and init_data.xml; this directory has neither, so the job ends at once "
        "(log in stderr.txt; to try a job: quelk-client run JOB_DIR; vmtender --help)\n",
        stderr);
}

void print_usage(FILE* out, const char* program) {
    // A null program name falls back to a fixed one, as %s must not receive null.
    std::fprintf(out,
                 "Usage: %s [options]\n"
                 "\n"
                 "Runs one QUELK job inside a VirtualBox virtual machine. The client starts\n"
                 "it in the job's slot directory, which holds vbox_job.xml, init_data.xml and\n"
                 "the disk image; the log goes to stderr.txt in that directory.\n"
                 "\n"
                 "Options:\n"
                 "  --trickle SECONDS       send an elapsed-time trickle-up every SECONDS\n"
                 "  --ncpus N               processor count for the VM\n"
                 "  --memory_size_mb MB     memory size for the VM\n"
                 "  --vmimage N             use the disk image vm_image_N.vdi\n"
                 "  --register_only         mark the start as confirmed early\n"
                 "  --help                  print this text and exit\n"
                 "  --version               print the version and exit\n",
                 program ? program : "vmtender");
}

void print_version(FILE* out) {
    std::fprintf(out, "vmtender %d.%d.%d\n", VMTENDER_MAJOR, VMTENDER_MINOR, VMTENDER_RELEASE);
}

void log_version_line() {
    wrapper_log("vmtender (%d.%d.%d): starting", VMTENDER_MAJOR, VMTENDER_MINOR, VMTENDER_RELEASE);
}

void log_feature_lines(const COMMAND_LINE& cl, double checkpoint_offset) {
    wrapper_log("Feature: Checkpoint interval offset (%d seconds)",
                static_cast<int>(checkpoint_offset));
    if (cl.trickle_interval > 0)
        wrapper_log("Feature: Enabling trickle-ups (Interval: %f)", cl.trickle_interval);
}

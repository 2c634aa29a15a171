// quelk-client check JOB_DIR: a job directory looked over before it runs,
// with vmtender's own job-file reader.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "job/vbox_job.h"

namespace quelk_client {

struct JOB_ELEMENT {
    const char* name;
    const char* type;  // "text", "number", "integer", "flag" or "element"
    bool in_port_forward;
};

// Every element the job file may hold, with its type.
const std::vector<JOB_ELEMENT>& job_elements();
const JOB_ELEMENT* find_job_element(const std::string& name);

struct FINDING {
    int line = 0;  // 0: not tied to a line
    bool error = true;
    std::string text;
};

struct JOB_FILE_CHECK {
    VBOX_JOB job;
    int parse_result = 0;
    std::vector<FINDING> findings;
};

// Reads the text as vmtender does and reports, by line, what it would not take.
JOB_FILE_CHECK check_job_text(const std::string& xml);

struct HOST_FACTS {
    std::string cpu_features;  // blank-separated, lower case
    bool standin = false;      // the VBoxManage first on PATH is the VirtualBox stand-in
    bool vboxmanage = true;    // VBoxManage answers --version
    bool for_run = false;      // the check comes before a run, which needs VBoxManage
};
HOST_FACTS detect_host_facts();

// The job file and the files it needs in `job_dir`.
std::vector<FINDING> check_job_dir(const std::string& job_dir, const HOST_FACTS& host,
                                   int vmimage_index = 0);

// Prints the findings as "DIR/vbox_job.xml[:LINE]: error|warning: TEXT"; the errors.
int print_findings(const std::string& dir, const std::vector<FINDING>& findings, FILE* out,
                   int& warnings);

// The command: prints the findings; 0 when there is no error, 1 otherwise, 64 bad usage.
int check_command(const std::vector<std::string>& args);

}  // namespace quelk_client

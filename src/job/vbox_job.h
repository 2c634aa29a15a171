// The job's machine and run settings from "vbox_job.xml".
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "job/parse_log.h"
#include "xml/xml_reader.h"

// The job file's logical name, and the room for the path its soft-link file
// gives (a longer one leaves the logical name).
inline constexpr const char* JOB_FILE_NAME = "vbox_job.xml";
inline constexpr int JOB_FILE_PATH_SIZE = 1024;

// Told of every item the parser does not take (an unknown element, a value
// that does not convert, stray text, a rule it leaves out), beside the log
// line, with the reader standing just after the item: a job-file checker
// reports them with their place.
using JOB_ITEM_OBSERVER = std::function<void(const XML_READER&)>;

struct VBOX_PORT_FORWARD {
    int host_port;
    int guest_port;
    bool is_remote;  // listen on every host interface, not only loopback
    int nports;      // number of consecutive ports

    VBOX_PORT_FORWARD() { clear(); }
    void clear();
    // Reads one rule; the reader stands just after the "port_forward" start
    // tag. 0 or ERR_XML_SYNTAX.
    int parse(XML_READER& xp);
    // The same, logging through a bound shared with the caller.
    int parse(XML_READER& xp, PARSE_LOG& log, const JOB_ITEM_OBSERVER& on_unexpected = nullptr);
};

struct INTERMEDIATE_UPLOAD_FILE {
    std::string file_name;
    bool upload_requested = false;
    bool done = false;
};

struct VBOX_JOB {
    std::string os_name;
    std::string vm_disk_controller_type;
    std::string vm_disk_controller_model;
    double memory_size_mb;
    bool enable_kelb_dataformat;
    bool enable_isocontextualization;
    bool enable_cache_disk;
    bool enable_network;
    bool network_bridged_mode;
    bool enable_shared_directory;
    bool enable_floppyio;
    bool enable_remotedesktop;
    bool enable_gbac;
    bool enable_graphics_support;
    bool enable_vm_savestate_usage;
    bool disable_automatic_checkpoints;
    double job_duration;
    std::string fraction_done_filename;
    int pf_guest_port;
    int pf_host_port;
    std::vector<VBOX_PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval;
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::vector<INTERMEDIATE_UPLOAD_FILE> intermediate_upload_files;
    std::string completion_trigger_file;
    std::string temporary_exit_trigger_file;

    JOB_ITEM_OBSERVER on_unexpected;  // not part of the job; see JOB_ITEM_OBSERVER

    VBOX_JOB() { clear(); }
    void clear();
    // Fills the record from the job file at `path`: "vbox_job.xml" in the
    // slot directory, or where its soft-link file points (the caller asks the
    // runtime). 0, ERR_FOPEN or ERR_XML_SYNTAX.
    int parse(const std::string& path);
    // The same from a reader standing at the start of the document.
    int parse(XML_READER& xp);

  private:
    void add_port_forward(XML_READER& xp, PARSE_LOG& log);
};

// Counters and ports kept across restarts in "vbox_checkpoint.xml", and the
// port files "vbox_webapi.xml" and "vbox_remote_desktop.xml", all in the
// slot directory (the current directory).
#pragma once

#include "xml/xml_reader.h"

struct VBOX_CHECKPOINT {
    double elapsed_time;
    double cpu_time;
    int webapi_port;
    int remote_desktop_port;

    VBOX_CHECKPOINT() { clear(); }
    void clear();
    // Reads "vbox_checkpoint.xml" without clearing first.
    // 0, ERR_FOPEN or ERR_XML_SYNTAX.
    int parse();
    // The same from a reader standing at the start of the document.
    int parse(XML_READER& xp);
    // Replaces the checkpoint file whole and creates each port file once.
    int write();
    void update(double elapsed_time, double cpu_time);
};

// Names of the files, in the slot directory.
#define CHECKPOINT_FILENAME "vbox_checkpoint.xml"
#define WEBAPI_FILENAME "vbox_webapi.xml"
#define REMOTE_DESKTOP_FILENAME "vbox_remote_desktop.xml"

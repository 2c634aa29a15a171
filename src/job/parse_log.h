// The lines a job or checkpoint file reader logs about the file: unknown
// items and refused rules. Bounded, so that a file of a million unknown tags
// cannot fill the log.
#pragma once

class PARSE_LOG {
  public:
    static constexpr int MAX_LINES = 20;

    // prefix names the reader, as in "VBOX_JOB::parse()".
    explicit PARSE_LOG(const char* prefix) : prefix_(prefix) {}

    // "<prefix>: unexpected text <item>".
    void unexpected(const char* item);
    // "<prefix>: <text>".
    void problem(const char* text);

  private:
    void line(const char* text, const char* item);

    const char* prefix_;
    int lines_ = 0;
};

/*
 * Checks the error table from four directions. Hand-copied rows pin chosen numbers and texts, and
 * a walk over the table is compared with the constants parsed out of errors.h. Codes without a row
 * must come back as formatted text, and that text must survive a lookup on another thread. The
 * walk relies on error_table_size() and error_table_entry(), while the other tests go through
 * error_text() as callers do.
 */
#include "support/errors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

namespace {

// The constant and its literal number are kept apart so that renumbering a constant in the header
// fails here, even if the table follows the change.
struct KNOWN_ERROR {
    int constant;
    int number;
    const char* text;
};

// Rows picked across the whole range, the odd ones included (the typo in the
// fgets text, the quotes, the capitals, the last code of each block).
const KNOWN_ERROR known[] = {
    {SUCCESS, 0, "Success"},
    {ERR_SELECT, -100, "select() failed"},
    {ERR_FWRITE, -105, "fwrite() failed"},
    {ERR_FOPEN, -108, "fopen() failed"},
    {ERR_UNLINK, -110, "unlink() failed"},
    {ERR_XML_SYNTAX, -112, "unexpected XML tag or syntax"},
    {ERR_BUFFER_OVERFLOW, -118, "buffer overflow"},
    {ERR_OPEN, -121, "open() failed"},
    {ERR_PREFS_FORBID_WORK, -129, "user preferences say can't start work"},
    {ERR_DB_NO_ROWS, -136, "no database rows found in lookup/enumerate"},
    {ERR_FGETS, -139, "gets()/fgets() failedj"},
    {ERR_SCANF, -140, "scanf()/fscanf() failed"},
    {ERR_READDIR, -143, "readdir() failed"},
    {ERR_FCNTL, -154, "fcntl() failed"},
    {ERR_NOT_FOUND, -161, "not found"},
    {ERR_KILL, -164, "kill() or TerminateProcess() failed"},
    {ERR_SOCKS_BAD_USER_PASS, -171, "SOCKS: bad user password"},
    {ERR_TIMER_INIT, -176, "timer init"},
    {ERR_INVALID_PARAM, -178, "invalid parameter"},
    {ERR_BIND, -180, "bind() failed"},
    {ERR_INVALID_URL, -189, "invalid URL"},
    {ERR_MKDIR, -192, "mkdir() failed"},
    {ERR_ALREADY_DID_RESULT, -196, "user already did result for this workunit"},
    {ERR_ACCOUNT_CREATION_DISABLED, -208, "account creation disabled"},
    {ERR_MASTER_PAGE_START, -209, "Couldn't start master page download"},
    {ERR_WRITE_ACCOUNT_FILE, -213, "Couldn't write account file"},
    {ERR_FFLUSH, -216, "fflush() failed"},
    {ERR_BAD_FILENAME, -225, "file name is empty or has '..'"},
    {ERR_SYMLINK, -229, "symlink() failed"},
    {ERR_ABORTED_ON_EXIT, -232, "job was aborted on client exit"},
    {ERR_PROC_PARSE, -235, "a /proc entry was not parsed correctly"},
    {ERR_HTTPS_NEEDED, -238, "HTTPS needed"},
    {HTTP_STATUS_NOT_FOUND, 404, "HTTP file not found"},
    {HTTP_STATUS_PROXY_AUTH, 407, "HTTP proxy authentication failure"},
    {HTTP_STATUS_RANGE, 416, "HTTP range request error"},
    {HTTP_STATUS_SERVER_ERROR, 500, "HTTP internal server error"},
    {HTTP_STATUS_GATEWAY_TIMEOUT, 504, "HTTP gateway timeout"},
};

TEST(ErrorTable, KnownCodesHaveTheirNumbersAndTexts) {
    for (const KNOWN_ERROR& e : known) {
        // Names the code in any failure message, since the loop reports the same source line for
        // each row.
        SCOPED_TRACE(e.number);
        EXPECT_EQ(e.constant, e.number);
        EXPECT_STREQ(error_text(e.number), e.text);
    }
}

// The codes errors.h names, read from the header itself: the table must hold
// each of them and nothing else, so a constant added there without its text
// (or a row without its constant) is caught.
std::set<int> codes_named_in_the_header() {
    std::ifstream in(VMT_SOURCE_DIR "/src/support/errors.h");
    // Only a line of exactly this shape counts: a line with ERR_SELECT = -100 yields -100. A
    // constant written as an expression, or indented, would be missed here and then show up as a
    // surplus row.
    const std::regex constant(R"(^inline constexpr int [A-Z_0-9]+ = (-?[0-9]+);)");
    std::set<int> codes;
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_search(line, m, constant)) codes.insert(std::stoi(m[1]));
    return codes;
}

// The two sets are built independently, one from the header's text and one from the table, so a
// difference in either direction fails the comparison at the end.
TEST(ErrorTable, HoldsExactlyTheVocabulary) {
    std::set<int> named = codes_named_in_the_header();
    // An unopened header gives an empty set. Stopping here keeps that apart from a real mismatch.
    ASSERT_GT(named.size(), 100u) << "errors.h was not read";
    std::set<int> codes;
    for (int i = 0; i < error_table_size(); ++i) {
        int code = 0;
        const char* text = nullptr;
        ASSERT_TRUE(error_table_entry(i, code, text));
        // insert() reports false for a code already seen, which the set comparison below could not
        // notice.
        EXPECT_TRUE(codes.insert(code).second) << "duplicate " << code;
        ASSERT_NE(text, nullptr);
        EXPECT_STRNE(text, "");
        // The way back from code to text must reach this same row.
        EXPECT_STREQ(error_text(code), text);
        // The job's own codes, success, and the HTTP statuses.
        EXPECT_TRUE((code >= -238 && code <= -100) || code == 0 || (code >= 100 && code < 600))
            << code;
    }
    EXPECT_EQ(codes, named);
    int code = 0;
    const char* text = nullptr;
    // The valid indexes run from 0 to size - 1, so both neighbours of that range must be refused.
    EXPECT_FALSE(error_table_entry(error_table_size(), code, text));
    EXPECT_FALSE(error_table_entry(-1, code, text));
}

// The codes sit next to known ones: -141 and -142 lie between -140 and -143, -239 is just below
// the last job code and 403 just before 404. The smallest int gives the longest text, and is
// written as a subtraction because 2147483648 does not fit an int.
TEST(ErrorTable, GapsAndUnknownCodesAreFormatted) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {-141, "Error -141"}, {-142, "Error -142"},
        {-177, "Error -177"}, {-239, "Error -239"},
        {-99, "Error -99"},   {1, "Error 1"},
        {403, "Error 403"},   {-2147483647 - 1, "Error -2147483648"},
    };
    for (const auto& c : cases) EXPECT_STREQ(error_text(c.code), c.text);
}

// The first pointer is held while another thread formats a different code. With one shared buffer
// it would then read "Error -142". The other thread's text is copied into a string before that
// thread ends, as its own buffer need not outlive it.
TEST(ErrorTable, UnknownCodeTextIsPerThread) {
    const char* mine = error_text(-141);
    std::string other;
    std::thread([&] { other = error_text(-142); }).join();
    EXPECT_STREQ(mine, "Error -141");
    EXPECT_EQ(other, "Error -142");
}

}  // namespace

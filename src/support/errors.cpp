/*
 * Turns numeric error and HTTP status codes into short English texts. One constant table holds
 * each code with its text; error_text searches it by code, while error_table_size and
 * error_table_entry let a caller walk it by index, from 0 up to the size. A code that has no row
 * still yields a text, formatted into a buffer that belongs to the calling thread. The table is
 * never modified, so lookups need no lock and no set-up call.
 */
#include "support/errors.h"

#include <cstdio>

namespace {

// One row of the table. The text points at a string literal, so it stays valid for the whole run
// and must never be freed by whoever receives it.
struct ERROR_ROW {
    int code;
    const char* text;
};

// The order of the rows matters only to callers that walk the table by index, since error_text
// compares codes and does not rely on sorting. Each code may appear once: with two rows for one
// code, error_text would return the first and the second could be reached only through
// error_table_entry. Success, negative codes and positive HTTP statuses share the table because
// their numbers do not overlap.
constexpr ERROR_ROW error_rows[] = {
    {SUCCESS, "Success"},
    {ERR_SELECT, "select() failed"},
    {ERR_MALLOC, "malloc() failed"},
    {ERR_READ, "read() failed"},
    {ERR_WRITE, "write() failed"},
    {ERR_FREAD, "fread() failed"},
    {ERR_FWRITE, "fwrite() failed"},
    {ERR_IO, "system I/O error"},
    {ERR_CONNECT, "connect() failed"},
    {ERR_FOPEN, "fopen() failed"},
    {ERR_RENAME, "rename() failed"},
    {ERR_UNLINK, "unlink() failed"},
    {ERR_OPENDIR, "opendir() failed"},
    {ERR_XML_SYNTAX, "unexpected XML tag or syntax"},
    {ERR_RESOLVE_HOST, "can't resolve hostname"},
    {ERR_DOWNLOAD_TIMEOUT, "file download timed out"},
    {ERR_UPLOAD_TIMEOUT, "file upload timed out"},
    {ERR_NULL, "unexpected null pointer"},
    {ERR_NEGATIVE, "unexpected negative value"},
    {ERR_BUFFER_OVERFLOW, "buffer overflow"},
    {ERR_MD5_CHECK, "md5 checksum failed for file"},
    {ERR_RSA_CHECK, "RSA key check failed for file"},
    {ERR_OPEN, "open() failed"},
    {ERR_DUP, "dup() failed"},
    {ERR_NO_SIGNATURE, "no signature"},
    {ERR_THREAD, "thread failure"},
    {ERR_SIGNAL, "caught signal"},
    {ERR_BAD_FILE_FORMAT, "bad file format"},
    {ERR_UPLOAD_TRANSIENT, "transient upload error"},
    {ERR_UPLOAD_PERMANENT, "permanent upload error"},
    {ERR_PREFS_FORBID_WORK, "user preferences say can't start work"},
    {ERR_ALREADY_ATTACHED, "already attached to project"},
    {ERR_FILE_TOO_BIG, "file size too big"},
    {ERR_GETRUSAGE, "getrusage() failed"},
    {ERR_BENCHMARK, "benchmark failed"},
    {ERR_BAD_HEX_KEY, "hex format key data bad"},
    {ERR_GETADDRINFO, "getaddrinfo() failed"},
    {ERR_DB_NO_ROWS, "no database rows found in lookup/enumerate"},
    {ERR_DB_NOT_UNIQUE, "database lookup not unique"},
    {ERR_DB_CONNECT, "can't connect to database"},
    {ERR_FGETS, "gets()/fgets() failedj"},
    {ERR_SCANF, "scanf()/fscanf() failed"},
    {ERR_READDIR, "readdir() failed"},
    {ERR_SHMGET, "shmget() failed"},
    {ERR_SHMCTL, "shmctl() failed"},
    {ERR_SHMAT, "shmat() failed"},
    {ERR_FORK, "fork() failed"},
    {ERR_EXEC, "exec() failed"},
    {ERR_PROCESS_NO_EXIT, "process didn't exit"},
    {ERR_NOT_IMPLEMENTED, "system call not implemented"},
    {ERR_GETHOSTNAME, "gethostname() failed"},
    {ERR_NETOPEN, "netopen() failed"},
    {ERR_SOCKET, "socket() failed"},
    {ERR_FCNTL, "fcntl() failed"},
    {ERR_AUTHENTICATION, "authentication error"},
    {ERR_SCHED_SHMEM, "scheduler shared memory contents bad"},
    {ERR_ASYNC_SELECT, "async select() failed"},
    {ERR_BAD_RESULT_STATE, "bad result state"},
    {ERR_DB_INIT, "can't init database"},
    {ERR_REDUNDANT_STATE, "state files have redundant entries"},
    {ERR_NOT_FOUND, "not found"},
    {ERR_NO_EXIT_STATUS, "no exit status in scheduler request"},
    {ERR_FILE_MISSING, "file missing"},
    {ERR_KILL, "kill() or TerminateProcess() failed"},
    {ERR_SEMGET, "semget() failed"},
    {ERR_SEMCTL, "semctl() failed"},
    {ERR_SEMOP, "semop() failed"},
    {ERR_FTOK, "ftok() failed"},
    {ERR_SOCKS_UNKNOWN, "SOCKS: unknown error"},
    {ERR_SOCKS_REQUEST, "SOCKS: request failed"},
    {ERR_SOCKS_BAD_USER_PASS, "SOCKS: bad user password"},
    {ERR_SOCKS_SERVER_VERSION, "SOCKS: unknown server version"},
    {ERR_SOCKS_UNSUPPORTED, "SOCKS: unsupported"},
    {ERR_SOCKS_UNREACHABLE, "SOCKS: can't reach host"},
    {ERR_SOCKS_REFUSED, "SOCKS: connection refused"},
    {ERR_TIMER_INIT, "timer init"},
    {ERR_INVALID_PARAM, "invalid parameter"},
    {ERR_SIGNAL_OP, "signal op"},
    {ERR_BIND, "bind() failed"},
    {ERR_LISTEN, "listen() failed"},
    {ERR_TIMEOUT, "timeout"},
    {ERR_PROJECT_DOWN, "project down"},
    {ERR_HTTP_TRANSIENT, "transient HTTP error"},
    {ERR_RESULT_START, "result start failed"},
    {ERR_RESULT_DOWNLOAD, "result download failed"},
    {ERR_RESULT_UPLOAD, "result upload failed"},
    {ERR_INVALID_URL, "invalid URL"},
    {ERR_BAD_MAJOR_VERSION, "bad major version"},
    {ERR_NO_OPTION, "no option"},
    {ERR_MKDIR, "mkdir() failed"},
    {ERR_INVALID_EVENT, "invalid event"},
    {ERR_ALREADY_RUNNING, "already running"},
    {ERR_NO_APP_VERSION, "no app version"},
    {ERR_ALREADY_DID_RESULT, "user already did result for this workunit"},
    {ERR_ABORTED_VIA_GUI, "result aborted via GUI"},
    {ERR_INSUFFICIENT_RESOURCES, "insufficient resources"},
    {ERR_RETRY, "retry"},
    {ERR_WRONG_SIZE, "wrong size"},
    {ERR_USER_PERMISSION, "user permission"},
    {ERR_SHMEM_NAME, "can't get shared mem segment name"},
    {ERR_NO_NETWORK, "no available network connection"},
    {ERR_IN_PROGRESS, "operation in progress"},
    {ERR_BAD_EMAIL, "bad email address"},
    {ERR_BAD_PASSWORD, "bad password"},
    {ERR_ACCOUNT_CREATION_DISABLED, "account creation disabled"},
    {ERR_MASTER_PAGE_START, "Couldn't start master page download"},
    {ERR_MASTER_PAGE_DOWNLOAD, "Couldn't download master page"},
    {ERR_MASTER_PAGE_PARSE, "Couldn't parse master page"},
    {ERR_BAD_ACCOUNT_KEY, "Invalid account key"},
    {ERR_WRITE_ACCOUNT_FILE, "Couldn't write account file"},
    {ERR_FFLUSH, "fflush() failed"},
    {ERR_FSYNC, "fsync() failed"},
    {ERR_TRUNCATE, "truncate() failed"},
    {ERR_GETGRNAM, "getgrnam() failed"},
    {ERR_CHOWN, "chown() failed"},
    {ERR_HTTP_PERMANENT, "permanent HTTP error"},
    {ERR_BAD_FILENAME, "file name is empty or has '..'"},
    {ERR_TOO_MANY_EXITS, "application exited too many times"},
    {ERR_RMDIR, "rmdir() failed"},
    {ERR_SYMLINK, "symlink() failed"},
    {ERR_DB_CONN_LOST, "DB connection lost during enumeration"},
    {ERR_ENCRYPTION, "encryption error"},
    {ERR_ABORTED_ON_EXIT, "job was aborted on client exit"},
    {ERR_PROC_PARSE, "a /proc entry was not parsed correctly"},
    {ERR_PIPE, "pipe() failed"},
    {ERR_HTTPS_NEEDED, "HTTPS needed"},
    {HTTP_STATUS_NOT_FOUND, "HTTP file not found"},
    {HTTP_STATUS_PROXY_AUTH, "HTTP proxy authentication failure"},
    {HTTP_STATUS_RANGE, "HTTP range request error"},
    {HTTP_STATUS_EXPECTATION, "HTTP expectation failed"},
    {HTTP_STATUS_SERVER_ERROR, "HTTP internal server error"},
    {HTTP_STATUS_NOT_IMPLEMENTED, "HTTP not implemented"},
    {HTTP_STATUS_BAD_GATEWAY, "HTTP bad gateway"},
    {HTTP_STATUS_UNAVAILABLE, "HTTP service unavailable"},
    {HTTP_STATUS_GATEWAY_TIMEOUT, "HTTP gateway timeout"},
};

// Derived from the array itself, so adding or removing a row changes the bound that
// error_table_entry checks without a second edit. With 135 rows the valid indexes run from 0 to
// 134.
constexpr int error_row_count = sizeof(error_rows) / sizeof(error_rows[0]);

}  // namespace

// Scans the rows from the top and returns the literal of the first match, so the cost grows with
// the table. The result is never null. For a known code the pointer stays good for the whole run;
// for an unknown one it points at a buffer with a shorter life, so a caller that keeps such a text
// must copy it.
const char* error_text(int code) {
    for (const ERROR_ROW& row : error_rows) {
        if (row.code == code) return row.text;
    }
    // Per thread, so the timer thread and the main thread never share it.
    thread_local char unknown[32];
    // The longest result is for the lowest 32-bit int, "Error -2147483648": 17 characters and a
    // terminator, which fits in 32 bytes.
    snprintf(unknown, sizeof unknown, "Error %d", code);
    // The next unknown code looked up on this thread overwrites the text, so two such results
    // cannot be used side by side: after looking up 1 and then 403, both pointers read "Error
    // 403". The buffer ends with its thread.
    return unknown;
}

// Gives the upper bound for a walk with error_table_entry; the index must stay below it.
int error_table_size() { return error_row_count; }

// Gives read access to one row without exposing the row type or the array. The text handed out is
// the table's own literal, not a copy.
bool error_table_entry(int i, int& code, const char*& text) {
    // Both ends are checked because the index is signed. On false, code and text keep whatever the
    // caller had in them.
    if (i < 0 || i >= error_row_count) return false;
    code = error_rows[i].code;
    text = error_rows[i].text;
    return true;
}

/*
 * Exercises the file helpers against a real file system, with a fresh temporary directory for each
 * test. Besides return codes, the tests look at what is left on disk: modes, link targets, partial
 * copies and probe files. Whatever would change the whole process, such as a file size limit or a
 * lost current directory, runs in a forked child. So do the rival lock holders, because these
 * locks only work between processes. Some cases need root or the right to mount, and are skipped
 * without it.
 */
#include "support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/errors.h"
#include "support/filled_fifo_test_util.h"
#include "support/temp_dir_test_util.h"

namespace {

// Owns the temporary directory and supplies the small file tools the tests share. Its write()
// hides the system call of that name, which is why tests that need the latter spell it ::write.
class FilesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so tmpl holds the real name afterwards. dir is set
        // only once the directory exists.
        std::string tmpl = test_temp_dir() + "/vmt_files_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::string cmd = "rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cleanup of " << dir;
    }
    std::string at(const std::string& name) const { return dir + "/" + name; }
    // Creates or truncates the file, then sets the mode with chmod, because the mode fopen creates
    // with is reduced by the umask.
    void write(const std::string& name, const std::string& content, mode_t mode = 0644) const {
        std::string p = at(name);
        FILE* f = fopen(p.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
        chmod(p.c_str(), mode);
    }
    // Follows links and gives 0 when stat fails, so a missing file does not match a nonzero
    // expected mode.
    static mode_t mode_of(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
    }
    static std::string content_of(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        EXPECT_TRUE(in.good()) << p;
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Runs fn in a child process and returns its exit status (-1 if it did not exit).
    template <typename F>
    static int in_child(F fn) {
        // The child leaves through _exit, so it neither runs the exit handlers inherited from the
        // test program nor goes on with the remaining tests. Only the low 8 bits of the result
        // reach the parent, so fn must return 0 to 255.
        pid_t pid = fork();
        if (pid == 0) _exit(fn());
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string dir;
};

bool has_cloexec(FILE* f) { return (fcntl(fileno(f), F_GETFD) & FD_CLOEXEC) != 0; }

// The dangling link tells the helpers apart: path_exists resolves it and finds nothing, while
// is_symbolic_link looks at the link itself. For the same reason a link to a directory exists but
// is no directory.
TEST_F(FilesTest, TypeTests) {
    write("file", "12345");
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink(at("sub").c_str(), at("link_to_dir").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);

    const struct {
        const char* name;
        bool exists, directory, link;
    } cases[] = {
        {"file", true, false, false},       {"sub", true, true, false},
        {"link_to_dir", true, false, true}, {"dangling", false, false, true},
        {"nowhere", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string p = at(c.name);
        EXPECT_EQ(path_exists(p.c_str()), c.exists);
        EXPECT_EQ(is_directory(p.c_str()), c.directory);
        EXPECT_EQ(is_symbolic_link(p.c_str()), c.link);
    }

    // Starts at a value that no file can have, so the 5 must come from the call.
    double size = -1;
    EXPECT_EQ(get_file_size(at("file").c_str(), size), 0);
    EXPECT_EQ(size, 5);
    EXPECT_EQ(get_file_size(at("nowhere").c_str(), size), ERR_NOT_FOUND);
}

TEST_F(FilesTest, FopenRetryReadOfMissingFileFailsWithoutCreating) {
    EXPECT_EQ(fopen_retry(at("missing").c_str(), "r"), nullptr);
    // "r+" also contains an r, so it takes the early exit for missing files.
    EXPECT_EQ(fopen_retry(at("missing").c_str(), "r+"), nullptr);
    EXPECT_FALSE(path_exists(at("missing").c_str()));
}

TEST_F(FilesTest, FopenRetryStreamsCarryCloseOnExec) {
    // The order matters: "w" comes first and creates the file that "r" and "r+" need.
    for (const char* mode : {"w", "r", "a+", "r+"}) {
        SCOPED_TRACE(mode);
        FILE* f = fopen_retry(at("f").c_str(), mode);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(has_cloexec(f));
        fclose(f);
    }
    EXPECT_TRUE(path_exists(at("f").c_str()));
}

TEST_F(FilesTest, FopenRetryGivesUpOnOrdinaryFailure) {
    // A missing parent directory is not an interrupted open, so the helper gives up after one
    // random wait of at most a second instead of trying five more times.
    EXPECT_EQ(fopen_retry(at("no/such/dir").c_str(), "w"), nullptr);
}

TEST_F(FilesTest, FopenRegularTakesOnlyRegularFiles) {
    write("file", "data");
    FILLED_FIFO fifo(at("fifo"), "data");
    ASSERT_TRUE(fifo.ok());
    ASSERT_EQ(mkdir(at("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(at("file").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(at("fifo").c_str(), at("link_to_fifo").c_str()), 0);
    // From here on the link count of "file" is 2, so single_link refuses it under either name.
    ASSERT_EQ(link(at("file").c_str(), at("hard").c_str()), 0);
    const struct {
        const char* name;
        bool follow_links, single_link, opened;
    } cases[] = {
        // "file" and "hard" are two links of one file.
        {"file", true, false, true},  {"file", true, true, false},
        {"link", true, false, true},  {"link", false, false, false},
        {"hard", false, false, true}, {"hard", false, true, false},
        {"fifo", true, false, false}, {"link_to_fifo", true, false, false},
        {"dir", true, false, false},  {"missing", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.follow_links ? " follow" : "") +
                     (c.single_link ? " single" : ""));
        FILE* f = fopen_regular(at(c.name).c_str(), c.follow_links, c.single_link);
        if (!c.opened) {
            EXPECT_EQ(f, nullptr);
            // Closes a stream that should not have been opened, so that one failure does not leak
            // into the later cases.
            if (f) fclose(f);
            continue;
        }
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(has_cloexec(f));
        EXPECT_EQ(fcntl(fileno(f), F_GETFL) & O_NONBLOCK, 0);  // read as usual once open
        char buf[8] = {};
        // Asking for 8 bytes and getting 4 shows that the file ends there. The untouched zeros in
        // buf terminate the string for the next check.
        EXPECT_EQ(fread(buf, 1, sizeof buf, f), 4u);
        EXPECT_STREQ(buf, "data");
        fclose(f);
    }
}

TEST_F(FilesTest, MakeDirectory) {
    // Under this mask a plain mkdir with 0771 would give 0700, so the mode check below proves that
    // the mask was lifted for the call.
    mode_t old = umask(077);
    EXPECT_EQ(make_directory(at("d").c_str()), 0);
    // umask returns the mask it replaces, so this one call both checks that 077 was put back and
    // restores the test's own.
    EXPECT_EQ(umask(old), 077u) << "umask restored";
    EXPECT_TRUE(is_directory(at("d").c_str()));
    EXPECT_EQ(mode_of(at("d")), 0771u);

    EXPECT_EQ(make_directory(at("d").c_str()), 0) << "existing directory";
    EXPECT_EQ(make_directory(at("missing/d").c_str()), ERR_MKDIR);
    write("plain", "x");
    // A plain file in the way is not taken for an existing directory: is_directory says no and
    // mkdir then fails.
    EXPECT_EQ(make_directory(at("plain").c_str()), ERR_MKDIR);
}

TEST_F(FilesTest, DeleteFileRetry) {
    EXPECT_EQ(delete_file_retry(at("missing").c_str()), 0);
    write("f", "x");
    EXPECT_EQ(delete_file_retry(at("f").c_str()), 0);
    EXPECT_FALSE(path_exists(at("f").c_str()));
    // Links are removed, never what they point to.
    write("target", "x");
    ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
    ASSERT_EQ(symlink(at("nowhere").c_str(), at("dangling").c_str()), 0);
    EXPECT_EQ(delete_file_retry(at("link").c_str()), 0);
    EXPECT_EQ(delete_file_retry(at("dangling").c_str()), 0);
    EXPECT_FALSE(is_symbolic_link(at("link").c_str()));
    EXPECT_FALSE(is_symbolic_link(at("dangling").c_str()));
    EXPECT_TRUE(path_exists(at("target").c_str()));
}

TEST_F(FilesTest, DeleteThatKeepsFailingRecordsThePath) {
    // A directory can never be unlinked, whoever we are.
    ASSERT_EQ(mkdir(at("stuck").c_str(), 0755), 0);
    // The buffer is global and keeps its last value, so it is cleared to make sure the path found
    // later comes from this call.
    quelk_failed_file[0] = '\0';
    // Takes more than 5 seconds, up to about 7: the time is checked only after a failed retry, and
    // each wait before a retry can last 2 seconds.
    EXPECT_EQ(delete_file_retry(at("stuck").c_str()), ERR_UNLINK);
    EXPECT_EQ(std::string(quelk_failed_file), at("stuck"));
    EXPECT_TRUE(is_directory(at("stuck").c_str()));
}

TEST_F(FilesTest, CopyFileKeepsContentAndMode) {
    std::string big;
    // The cast keeps the low byte. Since 7 is odd, the first 256 positions already hold each byte
    // value once, zero and newline included.
    for (int i = 0; i < 200000; ++i) big += static_cast<char>(i * 7 + i / 256);
    // The sizes probe the 64 KiB loop. An empty file ends at the first read, exact_chunk fills one
    // read and ends at the next, and 200000 bytes make three full chunks and a rest of 3392.
    const struct {
        const char* name;
        std::string content;
        mode_t mode;
    } cases[] = {
        {"empty", "", 0600},
        {"small", "hello\n", 0640},
        {"exact_chunk", std::string(65536, 'q'), 0755},
        {"big", big, 0604},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.name, c.content, c.mode);
        std::string dst = at(std::string(c.name) + ".copy");
        EXPECT_EQ(copy_file(at(c.name).c_str(), dst.c_str()), 0);
        std::string copied = content_of(dst);
        EXPECT_EQ(copied.size(), c.content.size());
        // Compared as a bool, so that a mismatch does not print 200000 bytes of binary data.
        EXPECT_TRUE(copied == c.content) << "content differs";
        EXPECT_EQ(mode_of(dst), c.mode);
    }
    // Over an existing file: replaced whole.
    write("old", std::string(100000, 'o'), 0666);
    // Six bytes replace 100000. Without truncation the tail of the old content would remain.
    EXPECT_EQ(copy_file(at("small").c_str(), at("old").c_str()), 0);
    EXPECT_EQ(content_of(at("old")), "hello\n");
    EXPECT_EQ(mode_of(at("old")), 0640u);
}

TEST_F(FilesTest, CopyFileOpenFailures) {
    write("src", "data");
    // The source is opened first, so when it is missing the destination is not even created.
    EXPECT_EQ(copy_file(at("missing").c_str(), at("dst").c_str()), ERR_FOPEN);
    EXPECT_FALSE(path_exists(at("dst").c_str()));
    EXPECT_EQ(copy_file(at("src").c_str(), at("no/dir/dst").c_str()), ERR_FOPEN);
    // A directory opens but cannot be read: no empty "copy" passes as success.
    ASSERT_EQ(mkdir(at("sub").c_str(), 0755), 0);
    // fopen accepts a directory for reading and only the read fails. The plain copy may leave an
    // empty file behind, while the exclusive one below must remove what it created.
    EXPECT_EQ(copy_file(at("sub").c_str(), at("from_dir").c_str()), ERR_FREAD);
    EXPECT_EQ(copy_file(at("sub").c_str(), at("from_dir_new").c_str(), true), ERR_FREAD);
    EXPECT_FALSE(path_exists(at("from_dir_new").c_str()));
}

TEST_F(FilesTest, CopyThroughSourceLinkTakesTheTargetsMode) {
    write("target", "abc", 0640);
    ASSERT_EQ(symlink(at("target").c_str(), at("link").c_str()), 0);
    EXPECT_EQ(copy_file(at("link").c_str(), at("dst").c_str()), 0);
    EXPECT_EQ(content_of(at("dst")), "abc");
    // The mode is read from the opened source, so it is the target's 0640 and not the 0777 of the
    // link.
    EXPECT_EQ(mode_of(at("dst")), 0640u);
    EXPECT_FALSE(is_symbolic_link(at("dst").c_str()));
}

TEST_F(FilesTest, CopyFileKeepsOwnerWherePermitted) {
    if (geteuid() != 0) GTEST_SKIP() << "only root may give files away";
    write("src", "abc", 0644);
    // Plain numbers are enough for chown; no such user or group has to exist.
    ASSERT_EQ(chown(at("src").c_str(), 1234, 5678), 0);
    EXPECT_EQ(copy_file(at("src").c_str(), at("dst").c_str()), 0);
    struct stat st;
    ASSERT_EQ(stat(at("dst").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
}

// Creation with O_EXCL fails on any existing name, and a symbolic link counts as one even when it
// points nowhere. Hence both links give ERR_FOPEN, the victim keeps its text and "absent" does not
// come into being.
TEST_F(FilesTest, ExclusiveCopyNeverReplacesOrFollowsLinks) {
    write("src", "new", 0640);
    write("existing", "keep me", 0600);
    write("victim", "untouched", 0600);
    ASSERT_EQ(symlink(at("victim").c_str(), at("trap").c_str()), 0);
    ASSERT_EQ(symlink(at("absent").c_str(), at("dangling").c_str()), 0);

    EXPECT_EQ(copy_file(at("src").c_str(), at("existing").c_str(), true), ERR_FOPEN);
    EXPECT_EQ(content_of(at("existing")), "keep me");
    EXPECT_EQ(copy_file(at("src").c_str(), at("trap").c_str(), true), ERR_FOPEN);
    EXPECT_EQ(content_of(at("victim")), "untouched");
    EXPECT_EQ(copy_file(at("src").c_str(), at("dangling").c_str(), true), ERR_FOPEN);
    EXPECT_FALSE(path_exists(at("absent").c_str()));

    EXPECT_EQ(copy_file(at("src").c_str(), at("fresh").c_str(), true), 0);
    EXPECT_EQ(content_of(at("fresh")), "new");
    // The new file starts as 0600 and gets the source's mode only after the content is written.
    EXPECT_EQ(mode_of(at("fresh")), 0640u);
}

TEST_F(FilesTest, ShortWriteIsReported) {
    write("src", std::string(200000, 'x'), 0640);
    auto copy_limited = [&](bool exclusive, const std::string& dst) {
        return in_child([&] {
            // Going over the size limit raises SIGXFSZ, which by default kills the process.
            // Ignored, it lets the write fail with an error that copy_file can report.
            signal(SIGXFSZ, SIG_IGN);
            // Lowers the hard limit too, which an ordinary process cannot raise again; one more
            // reason to do this in a child.
            struct rlimit lim = {1000, 1000};
            setrlimit(RLIMIT_FSIZE, &lim);
            // The error codes are negative and an exit status is not, so the sign is turned:
            // ERR_FWRITE, -105, arrives as 105.
            return -copy_file(at("src").c_str(), dst.c_str(), exclusive);
        });
    };
    EXPECT_EQ(copy_limited(false, at("plain")), -ERR_FWRITE);
    EXPECT_EQ(mode_of(at("plain")), 0640u) << "mode copied after a short write too";

    EXPECT_EQ(copy_limited(true, at("fresh")), -ERR_FWRITE);
    EXPECT_FALSE(path_exists(at("fresh").c_str())) << "no partial new file left";
}

TEST_F(FilesTest, MakeAbsolutePath) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    std::string s;
    EXPECT_EQ(make_absolute_path("", s), 0);
    EXPECT_EQ(s, cwd);
    EXPECT_EQ(make_absolute_path("x.txt", s), 0);
    EXPECT_EQ(s, std::string(cwd) + "/x.txt");

    std::string want = std::string(cwd) + "/x.txt";
    // Room for the path and its terminator and nothing more. The Z filling means that a missing
    // terminator would not go unnoticed.
    std::vector<char> exact(want.size() + 1, 'Z');
    EXPECT_EQ(make_absolute_path("x.txt", exact.data(), exact.size()), 0);
    EXPECT_EQ(std::string(exact.data()), want);

    std::vector<char> small(want.size() + 1, 'Z');
    // One character longer than the buffer can take: the path length now equals the buffer size,
    // leaving no place for the terminator.
    EXPECT_EQ(make_absolute_path("x.txt!", small.data(), small.size()), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(small.data(), "");

    std::string huge(10000, 'n');
    char buf[4096];
    EXPECT_EQ(make_absolute_path(huge.c_str(), buf, sizeof buf), ERR_BUFFER_OVERFLOW);
    // The string form has no size limit, and nothing is opened here, so a name too long for the
    // file system still succeeds.
    EXPECT_EQ(make_absolute_path(huge.c_str(), s), 0);
    EXPECT_EQ(s.size(), strlen(cwd) + 1 + huge.size());
}

TEST_F(FilesTest, MakeAbsolutePathWithoutCurrentDirectory) {
    // A removed current directory makes getcwd fail; nothing unfilled is handed out.
    int status = in_child([&] {
        // Changing into the directory affects the whole process, so it happens in the child. The
        // exit status tells which step went wrong: 1 for the setup, 2 for the char form, 3 for the
        // string form.
        std::string gone = at("gone");
        if (mkdir(gone.c_str(), 0755) != 0 || chdir(gone.c_str()) != 0 || rmdir(gone.c_str()) != 0)
            return 1;
        char buf[64];
        memset(buf, 'Z', sizeof buf);
        std::string s = "stale";
        if (make_absolute_path("a", buf, sizeof buf) != ERR_NOT_FOUND || buf[0] != '\0') return 2;
        if (make_absolute_path("a", s) != ERR_NOT_FOUND || !s.empty()) return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST_F(FilesTest, DirScannerSkipsDotNames) {
    write(".hidden", "");
    write("a", "");
    write("b", "");
    ASSERT_EQ(mkdir(at("c").c_str(), 0755), 0);
    DIR_SCANNER scanner(dir);
    EXPECT_TRUE(scanner.is_open());
    std::vector<std::string> names;
    std::string name;
    while (scanner.next(name)) names.push_back(name);
    // readdir promises no order, so the names are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
    // Asking again after the end, and after close(), must stay false.
    EXPECT_FALSE(scanner.next(name));
    scanner.close();
    EXPECT_FALSE(scanner.next(name));

    DIR_SCANNER missing(at("nowhere"));
    EXPECT_FALSE(missing.is_open());
    EXPECT_FALSE(missing.next(name));
}

// The rival has to be another process: a process does not conflict with its own locks, so a second
// LOCK_FILE here would be granted the lock. A forked child does not inherit the lock, though it
// does inherit the descriptor.
TEST_F(FilesTest, LockFileExcludesOtherProcesses) {
    std::string path = at("quelk_lockfile");
    LOCK_FILE lock;
    ASSERT_EQ(lock.lock(path.c_str()), 0);
    EXPECT_TRUE(lock.locked);
    ASSERT_GE(lock.fd.get(), 0);
    EXPECT_NE(fcntl(lock.fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    // Another process is refused, keeps its descriptor, and a retry still fails.
    int status = in_child([&] {
        LOCK_FILE other;
        if (other.lock(path.c_str()) != ERR_FCNTL || other.locked) return 1;
        int fd = other.fd.get();
        if (fd < 0) return 2;
        // The same descriptor number on the second call shows that only the lock was retried.
        if (other.lock(path.c_str()) != ERR_FCNTL || other.fd.get() != fd) return 3;
        return 0;
    });
    EXPECT_EQ(status, 0);

    // Deletes the file while the lock is still held and then closes it, so the next child creates
    // a new file and locks that.
    EXPECT_EQ(lock.unlock(path.c_str()), 0);
    EXPECT_FALSE(lock.locked);
    EXPECT_EQ(lock.fd.get(), -1);
    EXPECT_FALSE(path_exists(path.c_str()));

    status = in_child([&] {
        LOCK_FILE other;
        return other.lock(path.c_str()) == 0 ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
}

// Three processes: the one that waits on the first holder's file must not
// count as holding the lock once that holder removed it and a third process
// locked the new file.
TEST_F(FilesTest, LockOnARemovedLockFileExcludesNobody) {
    std::string path = at("quelk_lockfile");
    // The pipes fix the order of events without sleeping: a process reports its lock result with
    // one byte and then blocks until the test sends one back.
    int to_holder[2], from_holder[2];
    ASSERT_EQ(pipe(to_holder), 0);
    ASSERT_EQ(pipe(from_holder), 0);
    pid_t holder = fork();
    if (holder == 0) {
        LOCK_FILE l;
        char c = l.lock(path.c_str()) == 0 ? 'y' : 'n';
        if (::write(from_holder[1], &c, 1) != 1 || read(to_holder[0], &c, 1) != 1) _exit(1);
        l.unlock(path.c_str());
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(from_holder[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    LOCK_FILE waiting;
    // The refused call keeps its descriptor open, and that descriptor refers to the very file the
    // holder is about to delete.
    ASSERT_EQ(waiting.lock(path.c_str()), ERR_FCNTL);
    ASSERT_EQ(::write(to_holder[1], "go", 1), 1);
    int status = 0;
    // Waiting for the holder's exit makes sure the old file is gone before the third process opens
    // the path.
    waitpid(holder, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // The third process locks the file anew and holds it.
    int to_third[2], from_third[2];
    ASSERT_EQ(pipe(to_third), 0);
    ASSERT_EQ(pipe(from_third), 0);
    pid_t third = fork();
    if (third == 0) {
        LOCK_FILE l;
        char r = l.lock(path.c_str()) == 0 ? 'y' : 'n';
        if (::write(from_third[1], &r, 1) != 1 || read(to_third[0], &r, 1) != 1) _exit(1);
        // Leaves without unlock(), so the file stays. The system drops the lock when the process
        // ends.
        _exit(0);
    }
    ASSERT_EQ(read(from_third[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    // The first attempt does get a lock, but on the deleted file. fstat and stat then show
    // different inodes, so the descriptor is dropped. The second attempt opens the new file and
    // finds it locked by the third process.
    EXPECT_EQ(waiting.lock(path.c_str()), ERR_FCNTL);
    EXPECT_FALSE(waiting.locked);
    ASSERT_EQ(::write(to_third[1], "go", 1), 1);
    waitpid(third, &status, 0);
    // Its holder gone, the lock is taken over.
    EXPECT_EQ(waiting.lock(path.c_str()), 0);
    EXPECT_TRUE(waiting.locked);
    for (int fd : {to_holder[0], to_holder[1], from_holder[0], from_holder[1], to_third[0],
                   to_third[1], from_third[0], from_third[1]})
        close(fd);
}

TEST_F(FilesTest, DirectoryWriteProblem) {
    EXPECT_EQ(directory_write_problem(dir.c_str()), 0);
    EXPECT_FALSE(path_exists(at(".quelk_write_probe").c_str()));
    // Neither statvfs nor the probe can work here, so the result is the errno of the failed open.
    EXPECT_EQ(directory_write_problem(at("missing").c_str()), ENOENT);

    std::string small = at("small");
    ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a small tmpfs here: " << strerror(errno);
    }
    // Unmounts on each way out of the test, a failed ASSERT included, and before TearDown removes
    // the directory. MNT_DETACH works even if something in the mount is still in use.
    struct UNMOUNT {
        std::string dir;
        ~UNMOUNT() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{small};
    int fd = open((small + "/filler").c_str(), O_WRONLY | O_CREAT, 0644);
    static char block[4096];
    // Writes whole blocks until one is refused; at 64 KiB that is 16 blocks of 4096 bytes at most.
    while (::write(fd, block, sizeof block) > 0) {
    }
    close(fd);
    EXPECT_EQ(directory_write_problem(small.c_str()), ENOSPC);
    unlink((small + "/filler").c_str());
    // With the filler gone the same directory is writable again, so the answer describes the
    // present state and is not remembered.
    EXPECT_EQ(directory_write_problem(small.c_str()), 0);
    // A read-only mount is recognised from the statvfs flags, before a probe file is tried.
    ASSERT_EQ(mount(nullptr, small.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
    EXPECT_EQ(directory_write_problem(small.c_str()), EROFS);
}

TEST_F(FilesTest, LockFileOpenFailure) {
    LOCK_FILE lock;
    // A failed open ends the call at once, unlike a lock on a deleted file, which is tried up to
    // ten times.
    EXPECT_EQ(lock.lock(at("no/dir/lock").c_str()), ERR_OPEN);
    EXPECT_EQ(lock.fd.get(), -1);
    EXPECT_FALSE(lock.locked);
}

}  // namespace

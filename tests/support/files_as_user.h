#pragma once
// Opens files as an ordinary user would, on the calling thread only. Tests run
// as root, and root opens any file; while this lives, the thread's file-system
// ids are those of `nobody`, and with them the capabilities that override
// file modes are set aside (setfsuid), so a file of mode 000 is refused as it
// is to a user. Outside root it changes nothing: the user's own ids apply.
#include <sys/fsuid.h>
#include <unistd.h>

namespace kvtrn5::test {

class FilesAsUser {
public:
    static constexpr uid_t kNobody = 65534;

    FilesAsUser() {
        if (::geteuid() != 0) return;
        ::setfsgid(kNobody);
        ::setfsuid(kNobody);
        changed_ = true;
    }
    ~FilesAsUser() {
        if (!changed_) return;
        ::setfsuid(0);
        ::setfsgid(0);
    }
    FilesAsUser(const FilesAsUser&) = delete;
    FilesAsUser& operator=(const FilesAsUser&) = delete;

private:
    bool changed_ = false;
};

}  // namespace kvtrn5::test

// tests/support/few_descriptors.h
#pragma once
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace orvid::test {

// The process's limit of open files lowered, for the object's life, to
// what is open now plus `left`: the work a test starts meanwhile finds that
// many free descriptors and no more (the limit and the fillers go at the end).
class FewDescriptorsLeft {
public:
    explicit FewDescriptorsLeft(int left) {
        ::getrlimit(RLIMIT_NOFILE, &old_);
        int highest = 0;
        if (DIR* d = ::opendir("/proc/self/fd")) {
            while (dirent* e = ::readdir(d))
                if (e->d_name[0] != '.') highest = std::max(highest, std::atoi(e->d_name));
            ::closedir(d);
        }
        rlimit low = old_;
        low.rlim_cur = static_cast<rlim_t>(highest + 1 + left);
        lowered_ = ::setrlimit(RLIMIT_NOFILE, &low) == 0;
        // The gaps below the highest number are taken too.
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
        for (int i = 0; i < left && !fillers_.empty(); ++i) {
            ::close(fillers_.back());
            fillers_.pop_back();
        }
    }
    ~FewDescriptorsLeft() {
        for (int fd : fillers_) ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &old_);
    }
    FewDescriptorsLeft(const FewDescriptorsLeft&) = delete;
    FewDescriptorsLeft& operator=(const FewDescriptorsLeft&) = delete;
    bool lowered() const { return lowered_; }

private:
    rlimit old_{};
    bool lowered_ = false;
    std::vector<int> fillers_;
};

// The descriptors open in this process.
inline int open_descriptor_count() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n - 1;  // the listing's own
}

}  // namespace orvid::test

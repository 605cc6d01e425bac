#ifndef TESTS_COMMON_SCRATCHDIR_H
#define TESTS_COMMON_SCRATCHDIR_H

// A scratch folder for one test or fixture: made under TMPDIR (else /tmp),
// removed with everything in it when the object goes. Only the folder it
// made is ever removed; when none can be made the constructor throws, which
// fails the test. TV_KEEP_SCRATCH=1 keeps the folders for a look.

#include <string>

class ScratchDir {
public:
    // `tag` becomes part of the folder name, to tell whose it is.
    explicit ScratchDir(const std::string& tag = "test");
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& dir() const { return root; }
    // dir()/name; path("") is dir() with a trailing slash.
    std::string path(const std::string& name) const { return root + "/" + name; }

private:
    std::string root;
};

// Removes `path` and everything below it, not following links. True when
// it is gone.
bool removeTree(const std::string& path);

#endif

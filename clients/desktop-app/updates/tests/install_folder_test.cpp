/*
 * Exercises the self-update install path on a real file system. It covers locating an install from
 * its program, checking that the folder holds only the package's files, swapping a freshly
 * unpacked tree in, the limits and refusals of unpacking, and the unnamed PackageFile a download
 * goes into. The Install fixture unpacks a 0.34.0 package into temp/apps/Velmara; tests then
 * install a 0.35.0 archive over it. They compare snapshot() of the folder and the names beside it,
 * which shows that a failure leaves the old program and no staging or old copies behind.
 */
#include "clients/desktop-app/updates/install_folder.hpp"

#include "clients/desktop-app/updates/package_archive.hpp"
#include "clients/desktop-app/updates/package_file.hpp"
#include "update_fixtures.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sched.h>

namespace velmara::updates {
namespace {

using namespace testing;

// Writes the archive bytes into a PackageFile created in temp; unpack_package and install_package
// read them through its descriptor.
std::unique_ptr<PackageFile> package_of(const TempFolder& temp, const std::string& archive) {
    auto file = PackageFile::create(temp.path()).value();
    EXPECT_TRUE(file->append(archive).ok());
    return file;
}

// An install as a user makes it: the 0.34.0 package unpacked into a folder of its own.
struct Install {
    TempFolder temp;
    // Initialized from temp, which works because temp is declared first and members are
    // initialized in declaration order.
    fs::path folder = temp / "apps" / "Velmara";
    InstallLayout layout;

    Install() {
        fs::create_directories(folder);
        auto file = package_of(temp, make_archive(package_tree("0.34.0")));
        EXPECT_TRUE(unpack_package(file->descriptor(), folder).ok());
        layout = locate_install(folder / "bin" / "velmara-desktop").value();
    }
    // Sorted names in the folder that holds the install, so a test can require exactly {"Velmara"}
    // after an install, with no staging or old copy left.
    std::vector<std::string> beside() const {
        std::vector<std::string> names;
        for (auto& entry : fs::directory_iterator(folder.parent_path())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST(InstallLayout, IsTheFolderAboveBin) {
    Install install;
    // layout.folder and layout.program are canonical paths, so they compare equal only to
    // fs::canonical of the fixture's paths.
    EXPECT_EQ(install.layout.folder, fs::canonical(install.folder));
    EXPECT_EQ(install.layout.program, fs::canonical(install.folder / "bin/velmara-desktop"));
    // Through a link to the install folder, the real folder is the one replaced.
    fs::create_directory_symlink(install.folder, install.temp / "current");
    EXPECT_EQ(locate_install(install.temp / "current/bin/velmara-desktop").value().folder, fs::canonical(install.folder));

    // A path that does not exist and a file lying directly in temp, not under bin of an unpacked
    // package, both give the same message naming the path.
    for (const fs::path& program : {fs::path("/nonexistent/bin/velmara-desktop"), fs::path(install.temp / "velmara")}) {
        if (program.filename() == "velmara") write_file(program, "x");
        auto located = locate_install(program);
        ASSERT_FALSE(located.ok());
        EXPECT_EQ(located.error(), "this Velmara (" + program.string() +
                                       ") was not installed from an update package, so it cannot update itself");
    }
}

TEST(InstallFolder, IsReplaceableWhenItIsAWholePackageTree) {
    Install install;
    // A fresh unpack holds exactly the package tree, so it passes.
    EXPECT_TRUE(check_install_folder(install.layout).ok());

    // One file outside the package makes the folder unreplaceable, and the error names that file
    // relative to the folder.
    write_file(install.folder / "share/notes.txt", "mine");
    auto status = check_install_folder(install.layout);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "cannot install the update: " + install.layout.folder.string() +
                                  " holds share/notes.txt, which is not part of Velmara's package");
    fs::remove(install.folder / "share/notes.txt");

    // Without the manifest, the folder is not recognized as a package install at all.
    fs::remove(install.folder / manifest_path);
    status = check_install_folder(install.layout);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "cannot install the update: " + install.layout.folder.string() +
                                  " is not an install of Velmara's package (" + install.layout.folder.string() +
                                  " has no share/velmara/package-manifest)");
}

TEST(InstallFolder, ASharedPrefixIsNeverReplaced) {
    // A program installed into ~/.local beside other programs.
    TempFolder temp;
    const auto prefix = temp / ".local";
    auto file = package_of(temp, make_archive(package_tree("0.34.0")));
    fs::create_directories(prefix);
    ASSERT_TRUE(unpack_package(file->descriptor(), prefix).ok());
    write_file(prefix / "bin/other-program", "x");
    // The prefix holds the whole package, but the other program in its bin makes replacing it
    // refused.
    auto status = check_install_folder(locate_install(prefix / "bin/velmara-desktop").value());
    ASSERT_FALSE(status.ok());
    EXPECT_NE(status.error().find("holds bin/other-program, which is not part of Velmara's package"), std::string::npos);
}

TEST(InstallPackage, SwapsTheNewTreeInAndLeavesNothingBeside) {
    // Both swap methods, chosen by exchange, must leave the new program in place, only Velmara
    // beside it, and the folder at mode 0755.
    for (bool exchange : {true, false}) {
        Install install;
        auto package = package_of(install.temp, make_archive(package_tree("0.35.0")));
        // Empty before_step and default unpack_limits; only exchange varies.
        auto status = install_package(install.layout, *package, {.before_step = {}, .exchange = exchange, .unpack_limits = {}});
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ(read_file(install.folder / "bin/velmara-desktop"), "#!/bin/sh\necho 0.35.0\n");
        EXPECT_EQ(install.beside(), std::vector<std::string>{"Velmara"}) << "exchange " << exchange;
        EXPECT_EQ(fs::status(install.folder).permissions(), fs::perms(0755));
        EXPECT_TRUE(check_install_folder(install.layout).ok());
    }
}

TEST(InstallPackage, AFailureAtAnyStepLeavesTheOldProgramIntact) {
    // before_step is called with each step name. Failing each step in turn, with either swap
    // method, must leave the snapshot unchanged and nothing beside the install.
    for (const char* failing : {"clean", "staging", "unpack", "check", "permissions", "sync", "swap"}) {
        for (bool exchange : {true, false}) {
            Install install;
            const auto before = snapshot(install.folder);
            auto package = package_of(install.temp, make_archive(package_tree("0.35.0")));
            InstallOptions options;
            options.exchange = exchange;
            options.before_step = [failing](std::string_view step) -> TextStatus {
                if (step == failing) return ErrorText{"cannot install the update: step failed"};
                return Done{};
            };
            auto status = install_package(install.layout, *package, options);
            ASSERT_FALSE(status.ok()) << failing;
            EXPECT_EQ(snapshot(install.folder), before) << failing;
            EXPECT_EQ(install.beside(), std::vector<std::string>{"Velmara"}) << failing;
        }
    }
}

TEST(InstallPackage, RefusesPackagesThatAreNotAWholeProgramTree) {
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
        const char* error;
        UnpackLimits limits = {};
    };
    // without, with_all and with change the entries but not the manifest, so any added file is
    // unlisted; the expected errors show that refusals made while unpacking are reported ahead of
    // that.
    auto without = [](std::string name) {
        auto tree = package_tree("0.35.0");
        std::erase_if(tree, [&](const ArchiveEntry& e) { return e.name == name; });
        return tree;
    };
    auto with_all = [](std::vector<ArchiveEntry> extra) {
        auto tree = package_tree("0.35.0");
        tree.insert(tree.end(), extra.begin(), extra.end());
        return tree;
    };
    auto with = [&](ArchiveEntry extra) { return with_all({std::move(extra)}); };
    // With the manifest listing the extra entries too, as a signed package would.
    auto listed = [](std::vector<ArchiveEntry> extra) {
        auto tree = package_tree("0.35.0");
        for (auto& e : tree)
            if (e.name == "./share/velmara/package-manifest")
                for (const auto& x : extra) e.content += x.name.substr(2) + "\n";
        tree.insert(tree.end(), extra.begin(), extra.end());
        return tree;
    };
    // Each case gives the entries, a text its error must contain, and limits that default to
    // UnpackLimits{}; "no manifest" fixes only the start of its reason.
    const std::vector<Case> cases{
        {"no program", without("./bin/velmara-desktop"), "the update package has no program bin/velmara-desktop"},
        {"another program name", package_tree("0.35.0", "other"), "the update package has no program bin/velmara-desktop"},
        {"no manifest", without("./share/velmara/package-manifest"),
         "the update package is incomplete: "},
        {"unlisted file", with({"./share/extra", ArchiveEntry::file, "x"}),
         "the update package's manifest does not list share/extra"},
        {"absolute name", with({"/tmp/velmara-escape", ArchiveEntry::file, "x"}),
         "cannot unpack the update package: the entry /tmp/velmara-escape leaves the tree"},
        {"climbing name", with({"./bin/../../escape", ArchiveEntry::file, "x"}),
         "cannot unpack the update package: the entry ./bin/../../escape leaves the tree"},
        {"link out", with({"./share/out", ArchiveEntry::link, "../../../etc"}),
         "cannot unpack the update package: the link share/out points out of the tree"},
        {"absolute link", with({"./share/out", ArchiveEntry::link, "/etc"}),
         "cannot unpack the update package: the link share/out points out of the tree"},
        {"hard link", with({"./share/hard", ArchiveEntry::hard_link, "bin/velmara-desktop"}),
         "cannot unpack the update package: the entry share/hard is a hard link"},
        {"fifo", with({"./share/pipe", ArchiveEntry::fifo, "", 0644}),
         "cannot unpack the update package: the entry share/pipe is neither a file, a folder nor a link"},
        // Each link alone stays inside; followed through the other, share/b ends above the tree.
        {"link chain out", listed({{"./share/a", ArchiveEntry::link, ".."}, {"./share/b", ArchiveEntry::link, "a/.."}}),
         "cannot unpack the update package: the link share/b points out of the tree"},
        {"link chain out, the link it passes through last",
         listed({{"./share/b", ArchiveEntry::link, "a/.."}, {"./share/a", ArchiveEntry::link, ".."}}),
         "cannot unpack the update package: the link share/b points out of the tree"},
        {"link chain out, deeper",
         listed({{"./share/velmara/up", ArchiveEntry::link, "../.."}, {"./bin/out", ArchiveEntry::link, "../share/velmara/up/.."}}),
         "cannot unpack the update package: the link bin/out points out of the tree"},
        {"link loop", listed({{"./share/x", ArchiveEntry::link, "y"}, {"./share/y", ArchiveEntry::link, "x"}}),
         "cannot unpack the update package: the link share/x leads into a loop of links"},
        {"too many entries", listed({{"./share/extra", ArchiveEntry::file, "x"}}),
         "cannot unpack the update package: the package holds more than 8 entries", {.max_entries = 8}},
        // 9 entries, and the 3 folders the new file's path makes.
        {"folders a path makes count as entries", listed({{"./share/x/y/z/f", ArchiveEntry::file, "x"}}),
         "cannot unpack the update package: the package holds more than 11 entries", {.max_entries = 11}},
        {"a path deeper than the bound", listed({{"./share/d/d/d/d/f", ArchiveEntry::file, "x"}}),
         "cannot unpack the update package: the entry share/d/d/d/d/f lies more than 5 levels deep", {.max_depth = 5}},
        {"one file larger than the bound", listed({{"./share/large", ArchiveEntry::file, std::string(2048, '\0')}}),
         "cannot unpack the update package: the package unpacks to more than 1024 bytes", {.max_bytes = 1024}},
        {"files larger than the bound together",
         listed({{"./share/one", ArchiveEntry::file, std::string(600 * 1024, 'a')},
                 {"./share/two", ArchiveEntry::file, std::string(600 * 1024, 'b')}}),
         "cannot unpack the update package: the package unpacks to more than 1 MiB", {.max_bytes = 1024 * 1024}},
    };
    // Each case gets a fresh install. Every refusal must leave the old tree as snapshotted and
    // nothing beside it, and no absolute entry may have been written to /tmp.
    for (const auto& c : cases) {
        Install install;
        const auto before = snapshot(install.folder);
        auto package = package_of(install.temp, make_archive(c.entries));
        InstallOptions options;
        options.unpack_limits = c.limits;
        auto status = install_package(install.layout, *package, options);
        ASSERT_FALSE(status.ok()) << c.name;
        EXPECT_NE(status.error().find(c.error), std::string::npos) << c.name << ": " << status.error();
        EXPECT_EQ(snapshot(install.folder), before) << c.name;
        EXPECT_EQ(install.beside(), std::vector<std::string>{"Velmara"}) << c.name;
        EXPECT_FALSE(fs::exists("/tmp/velmara-escape"));
    }
    // Bytes that are no archive at all.
    Install install;
    // Default options; the message only needs to start with both prefixes, whatever the archive
    // reader reports after them.
    auto garbage = package_of(install.temp, "this is not a tar.gz");
    auto status = install_package(install.layout, *garbage);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().rfind("cannot install the update: cannot unpack the update package: ", 0), 0u) << status.error();
    EXPECT_EQ(install.beside(), std::vector<std::string>{"Velmara"});
}

TEST(InstallPackage, KeepsALinkThatStaysInsideTheTree) {
    Install install;
    auto tree = package_tree("0.35.0");
    // The target is relative and stays inside the tree, and the manifest lists the link, so the
    // package is otherwise whole.
    tree.push_back({"./share/velmara/program", ArchiveEntry::link, "../../bin/velmara-desktop"});
    tree.back().name = "./share/velmara/program";
    for (auto& e : tree)
        if (e.name == "./share/velmara/package-manifest") e.content += "share/velmara/program\n";
    auto package = package_of(install.temp, make_archive(tree));
    auto status = install_package(install.layout, *package);
    ASSERT_TRUE(status.ok()) << status.error();
    // read_symlink returns the target text as stored, not a resolved path.
    EXPECT_EQ(fs::read_symlink(install.folder / "share/velmara/program"), "../../bin/velmara-desktop");
}

TEST(InstallPackage, KeepsALinkChainThatEndsInsideTheTree) {
    Install install;
    auto tree = package_tree("0.35.0");
    tree.push_back({"./share/velmara/program", ArchiveEntry::link, "../../bin/velmara-desktop"});
    tree.push_back({"./share/velmara/current", ArchiveEntry::link, "program"});
    // share/top points at the tree root, and share/apps goes through it back down to
    // share/applications. A chain that passes through the root but ends inside the tree is
    // accepted.
    tree.push_back({"./share/top", ArchiveEntry::link, ".."});
    tree.push_back({"./share/apps", ArchiveEntry::link, "top/share/applications"});
    for (auto& e : tree)
        if (e.name == "./share/velmara/package-manifest")
            e.content += "share/velmara/program\nshare/velmara/current\nshare/top\nshare/apps\n";
    auto package = package_of(install.temp, make_archive(tree));
    auto status = install_package(install.layout, *package);
    ASSERT_TRUE(status.ok()) << status.error();
    // Canonical paths follow each chain to its end: current, then program, then
    // bin/velmara-desktop.
    EXPECT_EQ(fs::canonical(install.folder / "share/velmara/current"), fs::canonical(install.folder / "bin/velmara-desktop"));
    EXPECT_EQ(fs::canonical(install.folder / "share/apps"), fs::canonical(install.folder / "share/applications"));
}

// The writer keeps the first entry of a name; the links are judged by what is on disk.
TEST(InstallPackage, ANameGivenTwiceKeepsItsFirstEntryAndTheLinksAreJudgedByIt) {
    Install install;
    auto tree = package_tree("0.35.0");
    // share/a is named first as a folder and then as a link; the folder is kept, so share/b, which
    // is a/.., resolves to share. Had the link been kept, a would be the tree root and b would
    // point above it.
    tree.push_back({"./share/a/", ArchiveEntry::folder, "", 0755});
    tree.push_back({"./share/a", ArchiveEntry::link, ".."});
    tree.push_back({"./share/b", ArchiveEntry::link, "a/.."});
    for (auto& e : tree)
        if (e.name == "./share/velmara/package-manifest") e.content += "share/a/\nshare/b\n";
    auto package = package_of(install.temp, make_archive(tree));
    auto status = install_package(install.layout, *package);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_FALSE(fs::is_symlink(install.folder / "share/a"));
    EXPECT_EQ(fs::canonical(install.folder / "share/b"), fs::canonical(install.folder / "share"));
}

TEST(InstallPackage, NoEntryKeepsSpecialBitsOrWritePermissionForOthers) {
    Install install;
    auto tree = package_tree("0.35.0");
    for (auto& e : tree) {
        // Modes with set-user, set-group or sticky bits, or with write for group and others, must
        // come out as 0755 for the program and folders and 0644 for other files.
        if (e.name == "./bin/velmara-desktop") e.mode = 06777;
        if (e.name == "./share/applications/") e.mode = 01777;
        if (e.name == "./share/velmara/") e.mode = 0777;
        if (e.name == "./share/applications/com.velmara.desktop.desktop") e.mode = 02666;
    }
    auto package = package_of(install.temp, make_archive(tree));
    auto status = install_package(install.layout, *package);
    ASSERT_TRUE(status.ok()) << status.error();
    // lstat reads the entry itself, and the 07777 mask keeps the special bits, so any that were
    // left over would show.
    const auto mode_of = [&](const char* name) {
        struct stat s {};
        ::lstat((install.folder / name).c_str(), &s);
        return s.st_mode & 07777;
    };
    EXPECT_EQ(mode_of("bin/velmara-desktop"), 0755u);
    EXPECT_EQ(mode_of("share/applications"), 0755u);
    EXPECT_EQ(mode_of("share/velmara"), 0755u);
    EXPECT_EQ(mode_of("share/applications/com.velmara.desktop.desktop"), 0644u);
    EXPECT_EQ(mode_of("share/velmara/package-manifest"), 0644u);
}

TEST(InstallPackage, BoundsWhatAPackageUnpacksByDefault) {
    const UnpackLimits limits;
    // The default bounds: 1 GiB unpacked and 10000 entries.
    EXPECT_EQ(limits.max_bytes, std::uint64_t{1} << 30);
    EXPECT_EQ(limits.max_entries, 10000u);
    // A file declared one byte over the bound is refused before any of it is written.
    TempFolder temp;
    fs::create_directories(temp / "out");
    auto package = package_of(temp, make_archive({{"./big", ArchiveEntry::file, std::string(4096, '\0')}}));
    auto status = unpack_package(package->descriptor(), temp / "out", {.max_bytes = 4095});
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error(), "cannot unpack the update package: the package unpacks to more than 4095 bytes");
    EXPECT_FALSE(fs::exists(temp / "out/big"));
}

TEST(InstallPackage, CountsEveryFolderAPathMakesAndBoundsTheDepth) {
    const UnpackLimits defaults;
    EXPECT_EQ(defaults.max_depth, 64u);
    // deep(n) names a file n levels down, made of n - 1 folders and the file: deep(3) is
    // "./d/d/f". folder(n) names n folders: folder(2) is "./d/d/".
    const auto deep = [](std::size_t levels) {
        std::string name = ".";
        for (std::size_t i = 1; i < levels; ++i) name += "/d";
        return name + "/f";
    };
    const auto folder = [](std::size_t levels) {
        std::string name = ".";
        for (std::size_t i = 0; i < levels; ++i) name += "/d";
        return name + "/";
    };
    struct Case {
        const char* name;
        std::vector<ArchiveEntry> entries;
        UnpackLimits limits;
        const char* error;  // none: unpacked
    };
    // Cases with a null error must unpack, and the rest must fail with that text. Limits given by
    // designated field keep the other defaults, so max_depth stays 64 throughout.
    const std::vector<Case> cases{
        {"64 levels", {{deep(64), ArchiveEntry::file, "x"}}, {}, nullptr},
        {"65 levels", {{deep(65), ArchiveEntry::file, "x"}}, {}, "lies more than 64 levels deep"},
        // One entry 200 folders deep: refused before a single folder is made.
        {"200 levels", {{deep(201), ArchiveEntry::file, "x"}}, {}, "levels deep"},
        {"a folder at the bound", {{folder(64), ArchiveEntry::folder, "", 0755}}, {}, nullptr},
        {"a folder past the bound", {{folder(65), ArchiveEntry::folder, "", 0755}}, {}, "lies more than 64 levels deep"},
        // One entry and the 5 folders on its way.
        {"folders a path makes, within the bound", {{"./a/b/c/d/e/f", ArchiveEntry::file, "x"}}, {.max_entries = 6}, nullptr},
        {"folders a path makes, over the bound", {{"./a/b/c/d/e/f", ArchiveEntry::file, "x"}}, {.max_entries = 5},
         "the package holds more than 5 entries"},
        // A folder made once counts once, whether named or made on the way.
        {"folders shared by two paths", {{"./a/b/x", ArchiveEntry::file, "x"}, {"./a/b/y", ArchiveEntry::file, "y"}},
         {.max_entries = 4}, nullptr},
        {"named folders before their file",
         {{"./a/", ArchiveEntry::folder, "", 0755}, {"./a/b/", ArchiveEntry::folder, "", 0755}, {"./a/b/f", ArchiveEntry::file, "x"}},
         {.max_entries = 3}, nullptr},
        // 20 small entries each 20 levels deep under folders of their own: 380 folders.
        {"many deep paths", [] {
             std::vector<ArchiveEntry> entries;
             for (int i = 0; i < 20; ++i) {
                 std::string name = "./t" + std::to_string(i);
                 for (int level = 0; level < 18; ++level) name += "/d";
                 entries.push_back({name + "/f", ArchiveEntry::file, ""});
             }
             return entries;
         }(), {.max_entries = 200}, "the package holds more than 200 entries"},
    };
    // Each case unpacks into an empty out folder of its own, so what is on disk afterwards is only
    // what this unpack made.
    for (const auto& c : cases) {
        TempFolder temp;
        const auto out = temp / "out";
        fs::create_directories(out);
        auto package = package_of(temp, make_archive(c.entries));
        auto status = unpack_package(package->descriptor(), out, c.limits);
        if (!c.error) {
            EXPECT_TRUE(status.ok()) << c.name << ": " << status.error();
            continue;
        }
        ASSERT_FALSE(status.ok()) << c.name;
        EXPECT_EQ(status.error().rfind("cannot unpack the update package: ", 0), 0u) << c.name;
        EXPECT_NE(status.error().find(c.error), std::string::npos) << c.name << ": " << status.error();
        // What was refused made nothing on disk; the tree never holds more than the bound.
        std::size_t on_disk = 0;
        // depth() is 0 for entries directly in out, so a depth below max_depth means no entry lies
        // more than max_depth levels down.
        for (auto walk = fs::recursive_directory_iterator(out); walk != fs::recursive_directory_iterator(); ++walk) {
            ++on_disk;
            EXPECT_LT(static_cast<std::size_t>(walk.depth()), c.limits.max_depth) << c.name;
        }
        // Even a package refused partway, such as the 380 folders against a bound of 200, must not
        // leave more entries than the bound.
        EXPECT_LE(on_disk, c.limits.max_entries) << c.name;
        // A single entry is refused before any of it is made, the folders on its way included.
        if (c.entries.size() == 1) {
            EXPECT_EQ(on_disk, 0u) << c.name;
        }
    }
}

TEST(InstallPackage, RemovesWhatAnInterruptedAttemptLeft) {
    Install install;
    const auto parent = install.folder.parent_path();
    // Leftovers named like the staging and old copies that an interrupted install makes.
    fs::create_directories(parent / ".Velmara.update-Ab12Cd/bin");
    fs::create_directories(parent / ".Velmara.old-Zz99Yy");
    fs::create_directories(parent / ".Velmara.update-keep-me");  // not a name we make
    fs::create_directories(parent / "Other");
    auto package = package_of(install.temp, make_archive(package_tree("0.35.0")));
    // Only those two are removed; the look-alike name and the unrelated folder stay.
    ASSERT_TRUE(install_package(install.layout, *package).ok());
    EXPECT_EQ(install.beside(), (std::vector<std::string>{".Velmara.update-keep-me", "Other", "Velmara"}));
}

TEST(InstallPackage, AnInstallFolderThatIsNotWritableGivesItsError) {
    Install install;
    auto package = package_of(install.temp, make_archive(package_tree("0.35.0")));
    const auto parent = install.folder.parent_path();
    // Root writes anywhere: a read-only bind mount in a mount namespace of a child stands in.
    const pid_t child = ::fork();
    if (child == 0) {
        bool ready = true;
        // As root, the child bind-mounts the parent read-only inside a private mount namespace of
        // its own, so the rest of the system is unaffected. Otherwise, removing write permission
        // from the parent is enough.
        if (::geteuid() == 0) {
            ready = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                    ::mount(parent.c_str(), parent.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
                    ::mount(nullptr, parent.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
        } else {
            ready = ::chmod(parent.c_str(), 0555) == 0;
        }
        // Exit code 2 marks a setup that failed, so the parent's check for 0 fails instead of
        // passing without a test.
        if (!ready) ::_exit(2);
        auto status = install_package(install.layout, *package);
        const std::string expected = "cannot install the update: the install folder " + install.layout.folder.string() +
                                     " is not writable (";
        // The error must start with the not-writable sentence and also mention the package-manager
        // case; the child's exit code carries the verdict to the parent.
        const bool right = !status.ok() && status.error().rfind(expected, 0) == 0 &&
                           status.error().find("a Velmara installed by a package manager is updated by that package manager") !=
                               std::string::npos;
        if (!right) std::fprintf(stderr, "got: %s\n", status.ok() ? "installed" : status.error().c_str());
        ::_exit(right ? 0 : 1);
    }
    int code = 0;
    ::waitpid(child, &code, 0);
    ::chmod(parent.c_str(), 0755);
    ASSERT_TRUE(WIFEXITED(code));
    EXPECT_EQ(WEXITSTATUS(code), 0);
    // The old program is still the 0.34.0 one.
    EXPECT_EQ(read_file(install.folder / "bin/velmara-desktop"), "#!/bin/sh\necho 0.34.0\n");
}

TEST(PackageFile, IsPrivateBoundedAndGoneWhenClosed) {
    TempFolder temp;
    // A bound of 10 bytes: two 5-byte appends fill it exactly, one more byte is refused, and the
    // 10 bytes already written stay readable.
    auto created = PackageFile::create(temp.path(), 10);
    ASSERT_TRUE(created.ok()) << created.error();
    auto& file = *created.value();
    // The file never has a name in temp, which is why the folder stays empty while the file is
    // open.
    EXPECT_TRUE(fs::is_empty(temp.path()));  // no name at any time
    struct stat s {};
    // Mode 0600: only the owner may read or write the package.
    ASSERT_EQ(::fstat(file.descriptor(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    EXPECT_TRUE(file.append("12345").ok());
    EXPECT_TRUE(file.append("67890").ok());
    auto over = file.append("x");
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "the update package is larger than 10 bytes");
    EXPECT_EQ(file.read_all().value(), "1234567890");
    // Read while the descriptor is open; /proc shows the link of a file without a name with
    // "(deleted)" appended.
    const auto link = fs::read_symlink("/proc/self/fd/" + std::to_string(file.descriptor()));
    created.value().reset();
    EXPECT_TRUE(fs::is_empty(temp.path()));
    EXPECT_NE(link.string().find("(deleted)"), std::string::npos) << link;
    // A folder that does not exist makes create fail, and the message names that folder.
    auto missing = PackageFile::create(temp / "nowhere");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("cannot prepare the update download in ", 0), 0u);
}

}  // namespace
}  // namespace velmara::updates

// What a walk holds while it goes deep, counted through the global operator new (its own executable,
// since support/allocation_watch.cpp replaces it): it grows with the depth, not with the depth times the
// depth, whether the walk builds full paths or not.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/os/tree_walk.h"
#include "support/allocation_watch.h"
#include "support/temp_dir.h"

namespace hub::os {
namespace {

namespace fs = std::filesystem;

TEST(TreeWalkMemory, WhatAWalkHoldsGrowsWithTheDepthNotItsSquare) {
  const test::TempDir dir;
  // A comb: a folder "d" and a file "z" at each level, as deep as a path may name (PATH_MAX).
  constexpr std::size_t levels = 1'900;
  std::string at = "Comb.vst3";
  fs::create_directory(dir / at);
  for (std::size_t i = 0; i < levels; ++i) {
    at += "/d";
    fs::create_directory(dir / at);
    dir.write(at + "/z", "z");
  }
  for (const bool full_paths : {true, false}) {
    SCOPED_TRACE(full_paths ? "full paths" : "names only");
    test::reset_peak_allocated();
    const std::size_t before = test::allocated_now();
    std::size_t entries = 0;
    {
      TreeWalk walk(dir / "Comb.vst3", {.full_paths = full_paths});
      while (const TreeEntry* entry = walk.next()) {
        ++entries;
        ASSERT_FALSE(entry->error) << entry->relative;
        if (entry->depth == levels + 1) EXPECT_EQ(entry->path.empty(), !full_paths);
      }
    }
    EXPECT_EQ(entries, 1 + 2 * levels);
    // A level's name, listing and place, and the one entry handed out with its paths: well under a
    // kibibyte per level. Keeping each level's path instead costs a hundred times that at this depth.
    EXPECT_LE(test::peak_allocated() - before, levels * 1'024);
  }
}

}  // namespace
}  // namespace hub::os

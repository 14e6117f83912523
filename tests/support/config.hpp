#pragma once
// The configuration the tests of several modules start from and change what
// they are about.
#include <string>
#include <utility>

#include "config/model.hpp"

namespace framlet::test {

// A small camera on FFmpeg's test source (320x240) whose device does not
// exist, so that nothing ever opens a real one.
inline CameraConfig test_camera(std::string id = "cam") {
  CameraConfig c;
  c.id = std::move(id);
  c.source = Source::Test;
  c.device = "/nonexistent/video9";
  c.width = 320;
  c.height = 240;
  return c;
}

}  // namespace framlet::test

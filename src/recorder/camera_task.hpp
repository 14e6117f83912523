#pragma once
// The camera task: one per configured camera. It finishes what an earlier run
// left unfinished, then serves the camera's commands one at a time, owns the
// FFmpeg capture while one runs and checks it once a second (maximum duration,
// output that stopped growing, the hard floor of free disk space). Other tasks
// reach it only through the RecorderHandle of recorder/interface.hpp; its own
// state stays private to the recorder module.
#include <boost/asio/any_io_executor.hpp>

#include "config/model.hpp"
#include "config/retention_policy.hpp"
#include "recorder/interface.hpp"
#include "runtime/channel.hpp"
#include "runtime/task.hpp"
#include "storage/store.hpp"

namespace framlet {

// What spawn_camera gives back.
struct SpawnedCamera {
  RecorderHandle handle;
  Task task;
};

// Starts the recorder task of `camera` on a strand of its own on `ex`, which
// must be the runtime's worker executor itself (Runtime::context(), not a
// strand). Not the executor of a coroutine running under block_on: that one
// belongs to the main thread, and every camera task and every child process
// it forks would run there. Neither waits nor fails.
SpawnedCamera spawn_camera(const boost::asio::any_io_executor& ex, CameraConfig camera, RecorderSettings settings,
                           SharedStore store, RetentionPolicy retention, Sender<CameraEvent> events);

}  // namespace framlet

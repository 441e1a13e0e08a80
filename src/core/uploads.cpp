// The upload worker: takes the cut jobs from the queue and sends each clip and its thumbnail to Drive.
#include "core/app.hpp"

namespace pelorin::core {

// Until uploads are built the worker waits for the end of the application and the queued jobs
// stay in the queue.
void App::worker(std::stop_token) { ctx.wait(); }

}  // namespace pelorin::core

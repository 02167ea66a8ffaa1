// The image collection tool shared by the nine collection modules: fetches
// one web page (a platform's search results for a keyword, or a given web
// address), finds the images it exposes, rewrites their addresses to the
// larger public variant and downloads them concurrently into the output
// folder, byte for byte as the servers send them.
#pragma once

#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job_context.h"

#include <QString>

#include <cstddef>

namespace pavro {

// Pages and images are held in memory whole; larger answers are refused.
inline constexpr std::size_t COLLECT_PAGE_LIMIT = std::size_t{32} << 20;
inline constexpr std::size_t COLLECT_IMAGE_LIMIT = std::size_t{64} << 20;
// Seconds for connecting and for each wait for data.
inline constexpr int COLLECT_TIMEOUT_SECONDS = 30;

// Runs the collection job of `job.job_module()` with the form values
// `source`, `output`, `count`, `threads` and `skip_collected` ("否" turns
// off skipping the images an earlier run saved in the output folder; any
// other value, or none, leaves it on); returns the result line.
// Throws OperationFailed when the job cannot run (output folder, count, page
// request, page encoding, no image found); single downloads that fail are
// logged and counted instead, each a failed item of the job, and the job
// ends with ItemsFailed naming them. A retry downloads exactly those
// addresses into the same folder, under the numbers they were to get, and
// records them as any run does; it does not request the page again.
QString collect_images(JobContext& job, const FieldValues& vals);

}  // namespace pavro

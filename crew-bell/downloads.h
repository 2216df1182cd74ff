// Downloads of team files: POST /files/download asks the team server for a
// file's link and answers at once; the file then comes in the background,
// through a part file beside its target, into the person's downloads folder
// under a name that clashes with nothing there. Large-file links resume
// where a broken attempt ended.
#pragma once

#include "net.h"
#include "result.h"
#include "transfers.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace crew {

class Hub;

// What a download's bytes go to until they are all there.
inline constexpr std::string_view kPartSuffix = ".ombrel-part";

// Serves POST /files/download.
void download(Hub& h, const ServerRequest& req, ServerResponse& res);

// Runs one download in a transfer slot to its end, "done" or "failed", with
// its activity line. stop (may be null) is the hub's end.
void saveFile(Hub& h, const TransferPtr& t, const std::string& url, const std::shared_ptr<Cancel>& stop);

// Fetches the link into a part file, with retries for large-file links, and
// gives the part file a free name of its own; the saved path. No part file
// is left behind on failure.
Result<std::string> fetchFile(TransferList& list, const TransferPtr& t, const std::string& url,
                              const std::shared_ptr<Cancel>& stop);

// One GET into the part file (fd), resuming at the offset, which is where
// the file's position is.
Status fetchOnce(TransferList& list, const TransferPtr& t, const std::string& url, int fd, std::int64_t offset,
                 const std::shared_ptr<Cancel>& stop);

// The process is ending: removes the part files of the downloads under way
// and lets no new one start.
void abandonDownloads();

// Removes the part files in the downloads folder that no download holds:
// those of a hub that was killed. Run at the hub's start.
void removeStaleParts();

// KELVRA_DAVID_DOWNLOADS, else the desktop's download folder
// (XDG_DOWNLOAD_DIR of user-dirs.dirs), else ~/Downloads; without a home,
// TMPDIR or /tmp. Not created here.
std::string downloadsFolder();

// A name safe to save under and to show: no path separators, no control
// characters (C0, C1, bidirectional and other format controls, line and
// paragraph separators), no leading dots or blanks, at most 200 bytes;
// "file" when nothing is left.
std::string safeName(std::string_view name);

// The first of name, "stem (2).ext", "stem (3).ext", … for which neither the
// folder's entry nor its part file exists (a dangling link exists too); an
// error when that cannot be told.
Result<std::string> freePath(const std::string& folder, const std::string& name);

}  // namespace crew

// Sharing files with a team: POST /files/upload takes the paths the app was
// given, and each accepted file goes to the team server's storage in the
// background, in one of the transfer list's slots. Files above 25 MiB are
// hashed first and, when their upload breaks, resumed from what the storage
// holds.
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

// Texts of failed uploads that come from here, not from the server.
inline constexpr std::string_view kNoUploadLink = "Kelvra David gave no upload link";
inline constexpr std::string_view kNotAWebLink = "Kelvra David gave an upload link that is not http or https";
inline constexpr std::string_view kFileChanged = "The file changed while it was being shared";
// Follows kFileChanged when the copy sent could not be removed from the
// team server, with the reason.
inline constexpr std::string_view kCopyKept = ". Its copy on Kelvra David could not be removed: ";
inline constexpr std::string_view kUploadStalled = "The upload stalled";

// Serves POST /files/upload.
void uploadRoute(Hub& h, const ServerRequest& req, ServerResponse& res);

// One upload from its slot to its end: the transfer ends "done" or "failed",
// with an activity line, and the app is told. A stop (the hub's end) cuts it
// short without an activity line: the upload is not over, the hub is.
void sendFile(Hub& h, const TransferPtr& t, const std::string& note, const std::shared_ptr<Cancel>& stop);

// Announces the file to the team server and sends it, resuming a large one.
// A file found changed is deleted from the team server again before this
// returns, so that the team never sees a copy of a failed share.
Status shareFile(TransferList& list, const TransferPtr& t, const std::string& note,
                 const std::shared_ptr<Cancel>& stop);

// The file's SHA-256 in lower-case hex, read once through the transfer's
// progress (done counts the bytes read, and is 0 again at the end).
Result<std::string> hashFile(Transfer& t, const std::shared_ptr<Cancel>& stop);

// One PUT of the file from the offset to its end, watched for stalls. A file
// whose size is no longer the transfer's, or that was written to while its
// bytes went out, fails with kFileChanged. A file sent in one request (up to
// kLargeFile) is read into memory first and sends nothing when it changed
// while being read.
Status putFile(TransferList& list, Transfer& t, const std::string& url, std::int64_t offset,
               const std::shared_ptr<Cancel>& stop);

}  // namespace crew

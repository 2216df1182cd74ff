/*
 * Turns team events into the plain text that is put before an AI chat. A single event becomes one
 * sentence with its age in lineOf; describe builds on that sentence and adds the thread's details,
 * the context, the links and a closing instruction. describeBacklog uses the same sentence for a
 * batch and points to david_inbox for the rest. Nothing is stored here: the texts follow from the
 * event, the time passed in and, for the thread link, whether the desktop app is found on disk at
 * that moment.
 */
#include "wording.h"

#include "durations.h"
#include "loose.h"
#include "platform.h"

#include <sys/stat.h>
#include <cmath>

namespace crew {

namespace {

// The sender text must match exactly; with any other text lineOf and describe treat the event as a
// teammate's message.
bool ownMessage(const Event& e) { return e.from.text == "you, in person"; }

// The first n code points of the text, and whether there were more.
std::string firstCodePoints(const std::string& s, std::size_t n, bool& longer) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so only lead bytes are counted and
    // the cut falls between characters. With n = 2, "aéb" takes 4 bytes: the lead byte at index 3
    // finds count at 2, and the first 3 bytes are returned.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) {
        longer = true;
        return s.substr(0, i);
      }
      ++count;
    }
  }
  longer = false;
  return s;
}

bool present(const std::string& p) {
  struct stat st;
  // Any failure of stat counts as absent, a path that may not be searched included.
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string ago(const Event& event, double t) {
  const auto& at = event.atSeconds;
  if (!at) return {};
  double d = t - *at;
  // A time slightly in the future gives a negative difference and lands here too. Later steps
  // round down: 47 hours are "1 day ago".
  if (d < 90) return "just now";
  if (d < kHour) return std::to_string(static_cast<long long>(std::floor(d / kMinute))) + " min ago";
  if (d < kDay) return std::to_string(static_cast<long long>(std::floor(d / kHour))) + " h ago";
  long long days = static_cast<long long>(std::floor(d / kDay));
  return std::to_string(days) + (days == 1 ? " day ago" : " days ago");
}

std::string lineOf(const Event& e, double t) {
  const std::string& from = e.from.text;
  const std::string& summary = e.summary;
  std::string line;
  // The order decides: a correction is announced as one whoever sent it, and the person's own
  // message is recognised before the general in-person cases.
  if (!e.replacesSeq.empty()) {
    line = from + " corrected a linked answer: " + summary;
  } else if (ownMessage(e)) {
    line = "Your person wrote in Ombrel: " + summary;
  } else if (e.byPerson && e.replyRequested) {
    line = from + " (in person, not their AI) asks you: " + summary;
  } else if (e.byPerson) {
    line = from + " (in person, not their AI) wrote: " + summary;
  } else if (e.replyRequested) {
    line = from + "'s AI asks you: " + summary;
  } else {
    line = from + "'s AI says: " + summary;
  }
  std::string age = ago(e, t);
  if (!age.empty()) line += " (" + age + ")";
  return line;
}

std::string linksOf(const Event& e) {
  std::vector<std::string> pieces;
  for (const auto& l : e.links) {
    std::string piece = l.where + ": " + l.url;
    if (!l.title.empty()) piece += " (" + l.title + ")";
    pieces.push_back(std::move(piece));
  }
  return join(pieces, "; ");
}

std::string describe(const Event& e, double t) {
  std::vector<std::string> lines;
  lines.push_back("Kelvra David: " + lineOf(e, t));
  std::string facts = "Team " + e.team.text + ", thread \"" + e.subject.text + "\" (thread " + e.thread.text +
                      ", message " + e.seq + ", " + e.kind + ").";
  if (const auto& earlier = e.earlier; earlier && *earlier > 0) {
    // The count of earlier messages leaves this one out, hence the 1 added: 3 earlier ones make it
    // the newest of 4.
    facts += " The newest of " + std::to_string(static_cast<long long>(std::trunc(*earlier)) + 1) +
             " messages in this thread; read the rest with david_read.";
  }
  lines.push_back(facts);
  if (!e.previousSummary.empty()) lines.push_back("Superseded answer: " + e.previousSummary);
  if (!e.forPerson.empty()) lines.push_back("For your person: " + e.forPerson);
  if (!e.context.empty()) {
    bool longer = false;
    std::string ctx = firstCodePoints(e.context, 2500, longer);
    std::string l = "Context: " + ctx;
    if (longer || e.contextTruncated) l += " [more: david_read]";
    lines.push_back(l);
  }
  if (std::string links = linksOf(e); !links.empty()) lines.push_back("Links: " + links);
  // Only an explicit false adds this line; an event that says nothing about interrupting does not.
  if (e.interrupt && !*e.interrupt) {
    lines.push_back(
        "Ombrel is spacing notices from this AI-only conversation. Read the full thread and reply only if an open "
        "request needs your answer.");
  }
  std::string instruction;
  if (ownMessage(e)) {
    instruction = "Your person wrote this to a teammate's AI themselves; use it in your work. Do not reply to it.";
  } else if (e.replyRequested) {
    instruction = "Reply requested: answer with david_reply (thread " + e.thread.text +
                  ") when it fits, without stopping your current work.";
  } else {
    instruction = "No reply needed: do not answer it. Use it if it matters to the current work.";
  }
  if (e.needsDecision) instruction += " It needs a decision from your person: tell them.";
  if (!e.replacesSeq.empty()) {
    instruction = "This explicitly replaces the previous answer. Flag the change and revisit any work that used it.";
  }
  // threadLink brings its own leading space, or is empty, so it can be appended as it is.
  instruction += " Tell your person in one line what arrived and what you did." + threadLink(e);
  lines.push_back(instruction);

  return join(lines, "\n");
}

std::string describeBacklog(const std::vector<Event>& events, double t) {
  std::size_t n = events.size();
  std::size_t asks = 0;
  for (const auto& e : events) {
    // Requests are counted over the whole batch, including those past the ten listed below: 12
    // events give ten lines and "and 2 more".
    if (e.replyRequested) ++asks;
  }
  std::string out = "Kelvra David: " + std::to_string(n) + " messages for you arrived together";
  if (asks == 0) {
    out += "; none ask for a reply.";
  } else {
    out += "; " + std::to_string(asks) + (asks == 1 ? " asks" : " ask") + " you to reply.";
  }
  for (std::size_t i = 0; i < n && i < 10; ++i) {
    out += "\n- " + lineOf(events[i], t) + " (team " + events[i].team.text + ", thread " + events[i].thread.text + ")";
  }
  if (n > 10) out += "\n- and " + std::to_string(n - 10) + " more";
  out +=
      "\nThey are in david_inbox. Read and answer only what asks you to, without stopping your current work, "
      "and tell your person in one line what arrived.";
  return out;
}

bool ombrelInstalled() {
  // The macOS bundle places, and on Linux the desktop entry that registers
  // the ombrel:// link handler.
  std::vector<std::string> places = {"/Applications/Ombrel.app", "/usr/share/applications/ombrel.desktop"};
  // Without a home directory the per-user places are skipped, as their paths would otherwise start
  // at the root.
  if (std::string home = homeDir(); !home.empty()) {
    places.push_back(home + "/Applications/Ombrel.app");
    places.push_back(home + "/.local/share/applications/ombrel.desktop");
  }
  for (const auto& p : places) {
    if (present(p)) return true;
  }
  return false;
}

std::string threadLink(const Event& e) {
  if (!ombrelInstalled()) return {};
  return " They can open it in Ombrel: ombrel://thread/" + e.thread.text;
}

}  // namespace crew

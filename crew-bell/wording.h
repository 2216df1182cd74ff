// The texts an AI chat reads about incoming team messages. An AI takes them as
// instructions, so their exact wording is part of the program's behaviour.
#pragma once

#include "event.h"
#include "settings.h"

#include <string>
#include <vector>

namespace crew {

// The message's age ("just now", "5 min ago", ...); empty without a time.
std::string ago(const Event& event, double t = now());
std::string lineOf(const Event& event, double t = now());
std::string linksOf(const Event& event);
std::string describe(const Event& event, double t = now());
std::string describeBacklog(const std::vector<Event>& events, double t = now());
// " They can open it in Ombrel: ombrel://thread/<id>" when the app is
// installed, else empty.
std::string threadLink(const Event& event);
// The desktop app is installed on this computer (it handles ombrel:// links).
bool ombrelInstalled();

}  // namespace crew

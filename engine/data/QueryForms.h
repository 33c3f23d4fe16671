// The two query forms that SelectData accepts, and nothing else:
//   columns:   t.[NAME] items joined by ","
//   condition: t.[NAME] = "TEXT", a double quote inside TEXT written twice
// Texts are windows-1251, as the server builds them; a failure (UTF-8, like
// every message inside the engine) names what was not understood.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvex::engine {

std::vector<std::string> ParseColumnList(const std::string& text);
// The column's name and the literal's value.
std::pair<std::string, std::string> ParseCondition(const std::string& text);

}  // namespace orvex::engine

#include "server/KnownSecrets.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "logging/LogManager.h"
#include "records/Coding.h"
#include "records/HttpsUrl.h"

namespace kestro {

// The forms of the secrets as one automaton (Aho-Corasick): one step per byte of a text tells the
// longest form that ends there, however many forms there are, and a text is read once.
class KnownSecrets::Search {
public:
  explicit Search(std::vector<std::string> forms);
  bool empty() const { return nodes_.size() == 1; }
  // Whether a form holds a character of the mask text, so that the mask text and the text beside
  // it may spell it.
  bool meetsMaskText() const { return meetsMaskText_; }
  // The state after reading `c` in `state`; 0 is the state before a text.
  std::uint32_t next(std::uint32_t state, unsigned char c) const;
  // The length of the longest form that ends at `state`; 0 when none.
  std::size_t longest(std::uint32_t state) const { return nodes_[state].longest; }

private:
  struct Edge {
    unsigned char byte;
    std::uint32_t to;
  };
  struct Node {
    std::uint32_t fail = 0;  // the longest proper suffix that begins a form
    std::uint32_t longest = 0;
    std::uint32_t edges = 0;  // [edges, edgesEnd) in edges_, by byte
    std::uint32_t edgesEnd = 0;
  };
  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::array<std::uint32_t, 256> first_{};  // the start's edges, 0 for none
  bool meetsMaskText_ = false;
};

KnownSecrets::Search::Search(std::vector<std::string> forms) {
  std::erase_if(forms, [](const std::string& form) { return form.empty(); });
  std::sort(forms.begin(), forms.end());
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  meetsMaskText_ = std::any_of(forms.begin(), forms.end(), [](const std::string& form) {
    return form.find_first_of("<>") != std::string::npos;
  });
  // The trie: in sorted order each form shares its prefix with the one before it.
  nodes_.emplace_back();
  std::vector<std::pair<std::uint32_t, Edge>> made;  // parent, edge
  std::vector<std::uint32_t> path{0};                // the last form's nodes by depth
  const std::string* before = nullptr;
  for (const std::string& form : forms) {
    std::size_t shared = 0;
    while (before && shared < before->size() && (*before)[shared] == form[shared]) ++shared;
    path.resize(shared + 1);
    for (std::size_t i = shared; i < form.size(); ++i) {
      const auto node = static_cast<std::uint32_t>(nodes_.size());
      nodes_.emplace_back();
      made.push_back({path.back(), Edge{static_cast<unsigned char>(form[i]), node}});
      path.push_back(node);
    }
    nodes_[path.back()].longest = static_cast<std::uint32_t>(form.size());
    before = &form;
  }
  std::sort(made.begin(), made.end(), [](const auto& a, const auto& b) {
    return std::pair(a.first, a.second.byte) < std::pair(b.first, b.second.byte);
  });
  edges_.reserve(made.size());
  for (const auto& [parent, edge] : made) {
    if (parent == 0) first_[edge.byte] = edge.to;
    if (nodes_[parent].edgesEnd == 0)
      nodes_[parent].edges = static_cast<std::uint32_t>(edges_.size());
    edges_.push_back(edge);
    nodes_[parent].edgesEnd = static_cast<std::uint32_t>(edges_.size());
  }
  // Breadth first: a node's suffix is shorter, so it is done before the node.
  std::vector<std::uint32_t> queue;
  queue.reserve(nodes_.size());
  for (std::uint32_t node : first_) {
    if (node != 0) queue.push_back(node);
  }
  for (std::size_t at = 0; at < queue.size(); ++at) {
    Node& node = nodes_[queue[at]];
    if (node.longest == 0) node.longest = nodes_[node.fail].longest;
    for (std::uint32_t e = node.edges; e < node.edgesEnd; ++e) {
      nodes_[edges_[e].to].fail = next(node.fail, edges_[e].byte);
      queue.push_back(edges_[e].to);
    }
  }
}

std::uint32_t KnownSecrets::Search::next(std::uint32_t state, unsigned char c) const {
  while (state != 0) {
    const Node& node = nodes_[state];
    // Most nodes of a secret's form have one edge.
    if (node.edgesEnd == node.edges + 1) {
      if (edges_[node.edges].byte == c) return edges_[node.edges].to;
      state = node.fail;
      continue;
    }
    const auto first = edges_.begin() + node.edges;
    const auto last = edges_.begin() + node.edgesEnd;
    const auto edge =
        std::lower_bound(first, last, c, [](const Edge& e, unsigned char b) { return e.byte < b; });
    if (edge != last && edge->byte == c) return edge->to;
    state = node.fail;
  }
  return first_[c];
}

namespace {

using Search = KnownSecrets::Search;

// The remembered secrets' search and a call's own: none empty.
using Searches = std::vector<const Search*>;

// Reads a text through the searches at once.
class Reader {
public:
  explicit Reader(const Searches& searches)
      : first_(searches.at(0)), second_(searches.size() > 1 ? searches[1] : nullptr) {}
  // The length of the longest form that ends with `c`, read after the bytes before it.
  std::size_t next(char c) {
    const auto byte = static_cast<unsigned char>(c);
    firstState_ = first_->next(firstState_, byte);
    std::size_t longest = first_->longest(firstState_);
    if (second_) {
      secondState_ = second_->next(secondState_, byte);
      longest = std::max(longest, second_->longest(secondState_));
    }
    return longest;
  }

private:
  const Search* first_;
  const Search* second_;
  std::uint32_t firstState_ = 0;
  std::uint32_t secondState_ = 0;
};

struct Place {
  std::size_t start;
  std::size_t end;
};

// Adds [start, end) to `places` (apart and in order), its end being no less than any before; the
// places it overlaps become one with it. Places that only touch stay apart.
void addPlace(std::vector<Place>& places, Place place) {
  while (!places.empty() && place.start < places.back().end) {
    place.start = std::min(place.start, places.back().start);
    places.pop_back();
  }
  places.push_back(place);
}

std::string maskPlaces(std::string text, const std::vector<Place>& places) {
  if (places.empty()) return text;
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (const Place& place : places) {
    out.append(text, at, place.start - at);
    out += kMaskText;
    at = place.end;
  }
  out.append(text, at);
  return out;
}

// Every place in `text` that shows a form.
std::vector<Place> placesShown(const std::string& text, const Searches& searches) {
  std::vector<Place> places;
  Reader reader(searches);
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The longest form ending here holds every shorter one that does.
    if (const std::size_t length = reader.next(text[i])) addPlace(places, {i + 1 - length, i + 1});
  }
  return places;
}

// A log line is written escaped (escapedLogText()), and an escape can spell a secret with the
// text beside it: a TAB before "ok-7Hq2xY" is written "\tok-7Hq2xY". Every such place, in
// `text`, from the first to the last character it is written from. Only places that take in an
// escape count: the others are shown in `text` itself.
std::vector<Place> placesWritten(const std::string& text, const Searches& searches) {
  std::vector<std::size_t> from;
  const std::string written = escapedLogText(text, from);
  if (written.size() == text.size()) return {};  // nothing escaped: written as it is
  auto escaped = [&](std::size_t i) {
    return (i > 0 && from[i - 1] == from[i]) || (i + 1 < from.size() && from[i + 1] == from[i]);
  };
  std::vector<Place> places;
  Reader reader(searches);
  std::optional<std::size_t> lastEscaped;
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (escaped(i)) lastEscaped = i;
    const std::size_t length = reader.next(written[i]);
    // The longest form ending here takes in an escape if any form ending here does.
    if (length == 0 || !lastEscaped || *lastEscaped + length <= i) continue;
    std::size_t next = i + 1;  // the first byte written of the next character
    while (next < from.size() && from[next] == from[i]) ++next;
    addPlace(places, {from[i + 1 - length], next < from.size() ? from[next] : text.size()});
  }
  return places;
}

}  // namespace

KnownSecrets& KnownSecrets::shared() {
  static KnownSecrets* instance = new KnownSecrets();
  return *instance;
}

KnownSecrets::Secret KnownSecrets::secretOf(const std::string& text) {
  std::string escaped = percentEncoded(text);
  if (escaped == text) escaped.clear();
  return {text, std::move(escaped)};
}

bool KnownSecrets::isHeldLocked(const std::string& text) const {
  for (const auto& [kind, secrets] : held_) {
    for (const Secret& secret : secrets) {
      if (secret.text == text) return true;
    }
  }
  return false;
}

void KnownSecrets::remember(const std::string& secret) {
  std::lock_guard lock(mutex_);
  rememberLocked(secret);
}

void KnownSecrets::rememberLocked(const std::string& secret) {
  if (secret.size() < kMinimumLength || isHeldLocked(secret)) return;
  search_.reset();
  auto known = std::find_if(secrets_.begin(), secrets_.end(),
                            [&](const Secret& s) { return s.text == secret; });
  if (known != secrets_.end()) secrets_.erase(known);
  secrets_.push_back(secretOf(secret));
  while (secrets_.size() > kCapacity) secrets_.pop_front();
}

void KnownSecrets::hold(Held kind, const std::vector<std::string>& forms) {
  std::vector<Secret> now;
  for (const std::string& form : forms) {
    const bool seen = std::any_of(now.begin(), now.end(),
                                  [&](const Secret& secret) { return secret.text == form; });
    if (form.size() >= kMinimumLength && !seen) now.push_back(secretOf(form));
  }
  std::lock_guard lock(mutex_);
  std::vector<Secret> before = std::exchange(held_[kind], {});
  for (const Secret& secret : now) {
    // Held now: out of the ageing ones.
    std::erase_if(secrets_, [&](const Secret& s) { return s.text == secret.text; });
  }
  held_[kind] = std::move(now);
  search_.reset();
  for (const Secret& secret : before) rememberLocked(secret.text);
}

std::string KnownSecrets::masked(std::string text, const std::vector<std::string>& also) const {
  std::vector<std::string> own;
  for (const std::string& secret : also) {
    own.push_back(secret);
    own.push_back(percentEncoded(secret));
  }
  const Search ownSearch(std::move(own));
  std::shared_ptr<const Search> knownSearch;
  {
    std::lock_guard lock(mutex_);
    if (!search_) {
      std::vector<std::string> forms;
      auto add = [&forms](const Secret& secret) {
        forms.push_back(secret.text);
        if (!secret.escaped.empty()) forms.push_back(secret.escaped);
      };
      for (const Secret& secret : secrets_) add(secret);
      for (const auto& [kind, secrets] : held_) {
        for (const Secret& secret : secrets) add(secret);
      }
      search_ = std::make_shared<const Search>(std::move(forms));
    }
    knownSearch = search_;
  }
  Searches searches;
  for (const Search* search : {knownSearch.get(), &ownSearch}) {
    if (!search->empty()) searches.push_back(search);
  }
  if (searches.empty()) return text;
  const std::vector<Place> shown = placesShown(text, searches);
  text = maskPlaces(std::move(text), shown);
  // The mask text holds no escape and the places end on whole characters, so what is left is
  // written as before and shows no form of its own. A form that holds '<' or '>' (a secret a user
  // typed) may be spelled again by an escape and the mask text beside it: then another round, and
  // a text that still spells one after a few rounds is masked whole, so that the time stays linear.
  const bool again = std::any_of(searches.begin(), searches.end(),
                                 [](const Search* search) { return search->meetsMaskText(); });
  constexpr int kRounds = 4;
  for (int round = 0;; ++round) {
    const std::vector<Place> places = placesWritten(text, searches);
    if (places.empty()) return text;
    if (round == kRounds) return std::string(kMaskText);
    text = maskPlaces(std::move(text), places);
    if (!again) return text;
  }
}

std::size_t KnownSecrets::count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = secrets_.size();
  for (const auto& [kind, secrets] : held_) n += secrets.size();
  return n;
}

}  // namespace kestro

#include "history.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace history {

namespace {

// What one operation tells about one id.
enum class Step {
    kAdd,          // absent -> present (an acknowledged registration)
    kRemove,       // present -> absent (an acknowledged unregistration)
    kSeenPresent,  // present, unchanged (refused as already registered, handed out)
    kSeenAbsent,   // absent, unchanged (not registered, keeper full, no match)
    kMaybeAdd,     // anything -> present, or nothing at all
    kMaybeRemove,  // anything -> absent, or nothing at all
};

struct IdStep {
    Step step;
    std::size_t source;  // index into the history
    std::int64_t invoked;
    std::int64_t completed;  // max for an outcome left open
};

constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::max();

bool Apply(Step step, bool present, bool& next) {
    switch (step) {
        case Step::kAdd:
            next = true;
            return !present;
        case Step::kRemove:
            next = false;
            return present;
        case Step::kSeenPresent:
            next = true;
            return present;
        case Step::kSeenAbsent:
            next = false;
            return !present;
        case Step::kMaybeAdd:
            next = true;
            return true;
        case Step::kMaybeRemove:
            next = false;
            return true;
    }
    return false;
}

// Linearizability of one id's steps on a two-state register, by the
// Wing-Gong search with Lowe's memo of (steps taken, state). Steps left open
// may be taken at the very end, where they change nothing that was seen:
// that is how "did not happen" is expressed. Returns the index of a step
// that could not be placed, or -1 when all could.
long Linearize(const std::vector<IdStep>& steps, long budget, bool& gave_up) {
    gave_up = false;
    const std::size_t n = steps.size();
    // Events: calls and returns, in time order (calls first at equal times,
    // so that touching operations count as overlapping).
    struct Node {
        std::size_t op;
        bool call;
        std::int64_t time;
        long prev = -1, next = -1;
        long match = -1;  // a call's return node
    };
    std::vector<Node> nodes;
    for (std::size_t i = 0; i < n; ++i) {
        nodes.push_back({i, true, steps[i].invoked});
        nodes.push_back({i, false, steps[i].completed});
    }
    std::vector<long> order(nodes.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<long>(i);
    std::stable_sort(order.begin(), order.end(), [&](long a, long b) {
        const Node& x = nodes[static_cast<std::size_t>(a)];
        const Node& y = nodes[static_cast<std::size_t>(b)];
        if (x.time != y.time) return x.time < y.time;
        return x.call && !y.call;
    });
    // A list with a head node (index nodes.size()).
    const long head = static_cast<long>(nodes.size());
    nodes.push_back({0, false, 0});
    long last = head;
    for (long index : order) {
        nodes[static_cast<std::size_t>(last)].next = index;
        nodes[static_cast<std::size_t>(index)].prev = last;
        last = index;
    }
    for (std::size_t i = 0; i < n; ++i) nodes[2 * i].match = static_cast<long>(2 * i + 1);
    auto at = [&](long i) -> Node& { return nodes[static_cast<std::size_t>(i)]; };
    auto unlink = [&](long i) {
        at(at(i).prev).next = at(i).next;
        if (at(i).next >= 0) at(at(i).next).prev = at(i).prev;
    };
    auto relink = [&](long i) {
        at(at(i).prev).next = i;
        if (at(i).next >= 0) at(at(i).next).prev = i;
    };

    std::vector<std::uint64_t> taken((n + 63) / 64, 0);
    auto key = [&](bool state) {
        std::string k(reinterpret_cast<const char*>(taken.data()), taken.size() * 8);
        k.push_back(state ? '1' : '0');
        return k;
    };
    std::unordered_set<std::string> seen;
    struct Frame {
        long call;
        bool state;
    };
    std::vector<Frame> stack;
    bool state = false;
    long entry = at(head).next;
    long deepest_failure = -1;
    while (at(head).next >= 0) {
        if (--budget < 0) {
            gave_up = true;
            return -1;
        }
        if (entry < 0) return deepest_failure;  // cannot happen with returns in the list
        Node& node = at(entry);
        if (node.call) {
            bool next = false;
            if (Apply(steps[node.op].step, state, next)) {
                taken[node.op / 64] |= std::uint64_t{1} << (node.op % 64);
                if (seen.insert(key(next)).second) {
                    stack.push_back({entry, state});
                    state = next;
                    unlink(entry);
                    unlink(node.match);
                    entry = at(head).next;
                    continue;
                }
                taken[node.op / 64] &= ~(std::uint64_t{1} << (node.op % 64));
            }
            entry = node.next;
            continue;
        }
        // The return of a step not yet placed: something before must move.
        if (stack.empty()) return static_cast<long>(node.op);
        if (deepest_failure < 0) deepest_failure = static_cast<long>(node.op);
        const Frame top = stack.back();
        stack.pop_back();
        state = top.state;
        const std::size_t op = at(top.call).op;
        taken[op / 64] &= ~(std::uint64_t{1} << (op % 64));
        relink(at(top.call).match);
        relink(top.call);
        entry = at(top.call).next;
    }
    return -1;
}

const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kRegister:
            return "reg";
        case Kind::kUnregister:
            return "unreg";
        case Kind::kLookUp:
            return "get";
    }
    return "?";
}

std::string Describe(const Operation& o) {
    std::string text = std::string(KindName(o.kind)) + " \"" + o.subject + "\" [" +
                       std::to_string(o.invoked) + ", " + std::to_string(o.completed) + "] -> ";
    if (o.code < 0) return text + "no reply";
    if (o.code > 0) return text + "NAK " + std::to_string(o.code);
    return text + "ACK" + (o.kind == Kind::kLookUp ? " " + o.handed_out : "");
}

}  // namespace

std::vector<std::string> Check(const std::vector<Operation>& operations,
                               const std::vector<std::string>& ids) {
    std::vector<std::string> problems;
    for (const std::string& id : ids) {
        std::vector<IdStep> steps;
        for (std::size_t i = 0; i < operations.size(); ++i) {
            const Operation& o = operations[i];
            const bool open = o.code < 0 || o.code == 5;
            const std::int64_t end = open ? kOpen : o.completed;
            auto add = [&](Step step) { steps.push_back({step, i, o.invoked, end}); };
            if (o.kind == Kind::kLookUp) {
                if (o.code == 0 && o.handed_out == id) add(Step::kSeenPresent);
                if (o.code == 4 && id.rfind(o.subject, 0) == 0) add(Step::kSeenAbsent);
                continue;
            }
            if (o.subject != id) continue;
            const bool reg = o.kind == Kind::kRegister;
            if (open) {
                add(reg ? Step::kMaybeAdd : Step::kMaybeRemove);
            } else if (o.code == 0) {
                add(reg ? Step::kAdd : Step::kRemove);
            } else if (reg && o.code == 2) {
                add(Step::kSeenPresent);
            } else if ((reg && o.code == 6) || (!reg && o.code == 3)) {
                add(Step::kSeenAbsent);
            }
        }
        bool gave_up = false;
        const long failed = Linearize(steps, 20'000'000, gave_up);
        if (gave_up) {
            problems.push_back("id \"" + id + "\": " + std::to_string(steps.size()) +
                               " operations too tangled to decide");
        } else if (failed >= 0) {
            problems.push_back(
                "id \"" + id + "\": no order of its " + std::to_string(steps.size()) +
                " operations explains: " +
                Describe(operations[steps[static_cast<std::size_t>(failed)].source]));
        }
    }
    for (const Operation& o : operations) {
        const bool allowed = o.code <= 0 || o.code == 5 ||
                             (o.kind == Kind::kRegister && (o.code == 2 || o.code == 6)) ||
                             (o.kind == Kind::kUnregister && o.code == 3) ||
                             (o.kind == Kind::kLookUp && o.code == 4);
        const bool known_id = o.kind != Kind::kLookUp || o.code != 0 ||
                              (std::find(ids.begin(), ids.end(), o.handed_out) != ids.end() &&
                               o.handed_out.rfind(o.subject, 0) == 0);
        if (!allowed)
            problems.push_back("a refusal no request of this kind may get: " + Describe(o));
        if (!known_id)
            problems.push_back("an id that does not match the filter or was never asked for: " +
                               Describe(o));
    }
    return problems;
}

}  // namespace history

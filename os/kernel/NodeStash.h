// Nodes of a std::map (or multimap) let go of, kept for the entries that follow: the
// bookkeeping maps of a request's buffers, DPCs and timed events gain and lose a few
// entries per request, and a node reused is a malloc and a free saved.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace hbxos {

template <class Map, size_t Keep = 16>
class NodeStash {
public:
    using Node = typename Map::node_type;

    // A node extracted from the map, kept with its value (the caller empties what the value
    // holds where its release must not wait).
    void keep(Node node) {
        if (nodes_.size() < Keep) nodes_.push_back(std::move(node));
    }
    // A node for a new entry, or an empty handle when none is kept.
    Node take() {
        if (nodes_.empty()) return Node{};
        Node n = std::move(nodes_.back());
        nodes_.pop_back();
        return n;
    }

    // map[key] = value, through a kept node where there is one. A node left over because
    // the key was already there lets go of what it held before it is kept.
    template <class Key, class Value>
    void put(Map& map, const Key& key, const Value& value) {
        Node node = take();
        if (node.empty()) {
            map[key] = value;
            return;
        }
        node.key() = key;
        node.mapped() = value;
        auto r = map.insert(std::move(node));
        if (!r.inserted) {
            r.position->second = value;
            r.node.mapped() = typename Map::mapped_type{};
            keep(std::move(r.node));
        }
    }

private:
    std::vector<Node> nodes_;
};

}  // namespace hbxos

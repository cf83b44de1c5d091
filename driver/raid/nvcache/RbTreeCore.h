// The red-black rebalancing shared by the cache's two trees. Neither tree
// keeps parent links: an insert or remove first records the path from the
// root, and the rebalancing climbs that record. The trees differ only in
// how a link is stored (a 24-bit header number, a pointer), which each
// supplies as an `Ops` type:
//   Handle nil() const;  Handle root() const;  void setRoot(Handle);
//   Handle child(Handle, int side) const;  void setChild(Handle, int side, Handle);
//   bool red(Handle) const;  void setRed(Handle, bool)   (never writes nil)
// Side 0 is left, 1 right.
#pragma once

#include "nt/types.h"

// Deep enough for a red-black tree of 2^24 nodes; a deeper walk can only
// come from a corrupt tree and is refused.
constexpr int kRbMaxDepth = 48;

template <class H>
struct RbPath {
    // node[i] is at depth i; dir[i] is the side taken below it. Two spare
    // entries: removal's rebalancing may lengthen the path by one.
    H node[kRbMaxDepth + 2];
    UCHAR dir[kRbMaxDepth + 2];
};

namespace rbcore {

template <class Ops, class H>
void setSlot(Ops& ops, H parent, int side, H value) {
    if (parent == ops.nil()) {
        ops.setRoot(value);
    } else {
        ops.setChild(parent, side, value);
    }
}

// Lifts n's child on side 1 - side into n's place (n hangs from `parent` on
// `parentSide`, or is the root when parent is nil); n goes down on `side`.
template <class Ops, class H>
H rotate(Ops& ops, H parent, int parentSide, H n, int side) {
    H up = ops.child(n, 1 - side);
    ops.setChild(n, 1 - side, ops.child(up, side));
    ops.setChild(up, side, n);
    setSlot(ops, parent, parentSide, up);
    return up;
}

// A red node x was just linked at depth k below path.node[k - 1].
template <class Ops, class H>
void insertFixup(Ops& ops, RbPath<H>& path, int k, H x) {
    const H nil = ops.nil();
    while (k >= 2 && ops.red(path.node[k - 1])) {
        H parent = path.node[k - 1];
        const H grand = path.node[k - 2];
        const int side = path.dir[k - 2];
        const H uncle = ops.child(grand, 1 - side);
        if (ops.red(uncle)) {
            ops.setRed(parent, false);
            ops.setRed(uncle, false);
            ops.setRed(grand, true);
            x = grand;
            k -= 2;
            continue;
        }
        if (path.dir[k - 1] != side) {
            rotate(ops, grand, side, parent, side);
            parent = x;
        }
        const H great = k >= 3 ? path.node[k - 3] : nil;
        const int greatSide = k >= 3 ? path.dir[k - 3] : 0;
        rotate(ops, great, greatSide, grand, 1 - side);
        ops.setRed(parent, false);
        ops.setRed(grand, true);
        break;
    }
    const H root = ops.root();
    if (root != nil) {
        ops.setRed(root, false);
    }
}

// x (possibly nil) hangs from path.node[j] on side path.dir[j] (j = -1: x is
// the root) and carries one black too few.
template <class Ops, class H>
void removeFixup(Ops& ops, RbPath<H>& path, int j, H x) {
    const H nil = ops.nil();
    while (j >= 0 && !ops.red(x)) {
        const H parent = path.node[j];
        const int side = path.dir[j];
        H great = j > 0 ? path.node[j - 1] : nil;
        int greatSide = j > 0 ? path.dir[j - 1] : 0;
        H sibling = ops.child(parent, 1 - side);
        if (ops.red(sibling)) {
            ops.setRed(sibling, false);
            ops.setRed(parent, true);
            rotate(ops, great, greatSide, parent, side);
            // The sibling now sits above the parent on the path.
            path.node[j] = sibling;
            path.dir[j] = static_cast<UCHAR>(side);
            path.node[j + 1] = parent;
            path.dir[j + 1] = static_cast<UCHAR>(side);
            ++j;
            great = sibling;
            greatSide = side;
            sibling = ops.child(parent, 1 - side);
        }
        if (!ops.red(ops.child(sibling, 0)) && !ops.red(ops.child(sibling, 1))) {
            ops.setRed(sibling, true);
            x = parent;
            --j;
            continue;
        }
        if (!ops.red(ops.child(sibling, 1 - side))) {
            ops.setRed(ops.child(sibling, side), false);
            ops.setRed(sibling, true);
            sibling = rotate(ops, parent, 1 - side, sibling, 1 - side);
        }
        ops.setRed(sibling, ops.red(parent));
        ops.setRed(parent, false);
        ops.setRed(ops.child(sibling, 1 - side), false);
        rotate(ops, great, greatSide, parent, side);
        x = ops.root();
        break;
    }
    if (x != nil) {
        ops.setRed(x, false);
    }
}

// Unlinks z, found at depth k (path.node[0..k-1] its ancestors). False, with
// nothing changed, when the walk to z's successor is deeper than a sound tree.
template <class Ops, class H>
bool removeAt(Ops& ops, RbPath<H>& path, int k, H z) {
    const H nil = ops.nil();
    const H left = ops.child(z, 0);
    const H right = ops.child(z, 1);
    const H parent = k > 0 ? path.node[k - 1] : nil;
    const int parentSide = k > 0 ? path.dir[k - 1] : 0;
    bool removedRed;
    H x;
    int j;
    if (right == nil) {
        removedRed = ops.red(z);
        setSlot(ops, parent, parentSide, left);
        x = left;
        j = k - 1;
    } else if (ops.child(right, 0) == nil) {
        removedRed = ops.red(right);
        ops.setChild(right, 0, left);
        ops.setRed(right, ops.red(z));
        setSlot(ops, parent, parentSide, right);
        path.node[k] = right;
        path.dir[k] = 1;
        x = ops.child(right, 1);
        j = k;
    } else {
        int m = k;
        path.node[m] = z;
        path.dir[m] = 1;
        ++m;
        H successor = right;
        while (ops.child(successor, 0) != nil) {
            if (m >= kRbMaxDepth) {
                return false;
            }
            path.node[m] = successor;
            path.dir[m] = 0;
            ++m;
            successor = ops.child(successor, 0);
        }
        const H successorParent = path.node[m - 1];
        removedRed = ops.red(successor);
        ops.setChild(successorParent, 0, ops.child(successor, 1));
        ops.setChild(successor, 0, left);
        ops.setChild(successor, 1, ops.child(z, 1));
        ops.setRed(successor, ops.red(z));
        setSlot(ops, parent, parentSide, successor);
        path.node[k] = successor;
        x = ops.child(successorParent, 0);
        j = m - 1;
    }
    if (!removedRed) {
        removeFixup(ops, path, j, x);
    }
    return true;
}

}  // namespace rbcore

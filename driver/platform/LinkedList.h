// Intrusive doubly linked list shared by every layer: the objects embed their
// links, so queueing never allocates and a link's list pointer tells at once
// whether the object is queued anywhere.
#pragma once

#include "nt/types.h"

class LinkedList;

struct ListLink {
    ListLink* next;
    ListLink* prev;
    LinkedList* list;  // null while the owner is on no list
    void* owner;       // the object embedding the link, set once by that object

    void clear() {
        next = nullptr;
        prev = nullptr;
        list = nullptr;
    }
    bool queued() const { return list != nullptr; }
    template <class T>
    T* ownerAs() const {
        return static_cast<T*>(owner);
    }
};

class LinkedList {
public:
    LinkedList() : head(nullptr), tail(nullptr), count(0) {}
    virtual ~LinkedList() {}

    void init() {
        head = nullptr;
        tail = nullptr;
        count = 0;
    }
    bool empty() const { return head == nullptr; }

    void append(ListLink* link) {
        link->next = nullptr;
        link->prev = tail;
        link->list = this;
        if (tail != nullptr) {
            tail->next = link;
        } else {
            head = link;
        }
        tail = link;
        ++count;
    }

    // Inserts link in front of at, which must be on this list.
    void insertBefore(ListLink* at, ListLink* link) {
        link->next = at;
        link->prev = at->prev;
        link->list = this;
        if (at->prev != nullptr) {
            at->prev->next = link;
        } else {
            head = link;
        }
        at->prev = link;
        ++count;
    }

    // Unlinks a link that is on this list and clears it.
    void remove(ListLink* link) {
        if (link->prev != nullptr) {
            link->prev->next = link->next;
        } else {
            head = link->next;
        }
        if (link->next != nullptr) {
            link->next->prev = link->prev;
        } else {
            tail = link->prev;
        }
        --count;
        link->clear();
    }

    ListLink* popHead() {
        ListLink* link = head;
        if (link != nullptr) {
            remove(link);
        }
        return link;
    }

    ListLink* head;
    ListLink* tail;
    ULONG count;
};

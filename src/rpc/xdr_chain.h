// Codec of a linked list of records, shared by the READDIR entries and the MOUNT lists.
//
// On the wire each element is optional data: a present flag 1, then the element's fields; a flag
// 0 ends the list. The list is walked by a loop rather than by one nested optional-record call
// per element, so its length (a long directory piece, or a hostile reply when decoding) never
// costs stack.
#pragma once

#include "platform/xdr.h"

// Codes the chain that starts at the link `*head`; the elements are linked through `Next`, and
// `Fields` codes one element's own fields (everything except the link).
//  - decode: allocates every element whose link is null from the stream's arena (zeroed), and
//    sets the last link to null; fails on a flag other than 0 or 1, on a truncated element, or
//    when the arena is missing or exhausted.
//  - encode: writes each element and the closing flag into the stream's buffer.
//  - free: runs `Fields` on each element and clears every link, from the head onwards.
template <typename Node, Node* Node::*Next, bool (*Fields)(XDR*, Node*)>
bool xdrChain(XDR* xdrs, Node** head) {
    switch (xdrs->op) {
        case XdrOp::Encode: {
            for (Node* node = *head; node != nullptr; node = node->*Next) {
                bool present = true;
                if (!xdr_bool(xdrs, &present) || !Fields(xdrs, node)) return false;
            }
            bool present = false;
            return xdr_bool(xdrs, &present);
        }
        case XdrOp::Decode: {
            Node** link = head;
            for (;;) {
                bool present = false;
                if (!xdr_bool(xdrs, &present)) return false;
                if (!present) {
                    *link = nullptr;
                    return true;
                }
                if (*link == nullptr) {
                    void* memory =
                        xdrs->arena != nullptr ? xdrs->arena->allocate(sizeof(Node)) : nullptr;
                    if (memory == nullptr) {
                        xdrs->failed = true;
                        return false;
                    }
                    *link = static_cast<Node*>(memory);
                }
                if (!Fields(xdrs, *link)) return false;
                link = &((*link)->*Next);
            }
        }
        case XdrOp::Free: {
            Node* node = *head;
            *head = nullptr;
            while (node != nullptr) {
                Node* next = node->*Next;
                Fields(xdrs, node);
                node->*Next = nullptr;
                node = next;
            }
            return true;
        }
    }
    return false;
}

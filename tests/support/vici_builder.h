// For tests and benchmarks: a VICI message written as the tree it encodes, braces for sections,
// ViciList for lists:
//     ViciMessage({{"tcp4", {{"uniqueid", "3"}, {"local_addrs", ViciList{"10.0.0.1"}}}}})
// Encoded with the provider's own ViciAdd* calls, so the bytes are those the codec writes.
#pragma once
#include "platform/linux/vici.h"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// Holds a message as a tree of named elements and encodes it depth first into one string. Each
// element is a value, a list or a section, chosen by the constructor its braces select, and
// ViciMessage lets each top-level element append itself in turn. Order is kept throughout, so the
// bytes follow the order in the source.
struct ViciList {
    ViciList(std::initializer_list<std::string> items_) : items(items_) {}
    explicit ViciList(std::vector<std::string> items_) : items(std::move(items_)) {}
    std::vector<std::string> items;
};

// kind_ tells which of value_, items_ and children_ counts; the constructors set it together with
// that member and leave the other two empty.
class ViciElement {
  public:
    ViciElement(std::string name, std::string value)
        : kind_(VICI_NODE_KEY_VALUE), name_(std::move(name)), value_(std::move(value))
    {
    }
    // A literal reaches this overload without a user-defined conversion. The value must not be
    // NULL, as a std::string is built from it.
    ViciElement(std::string name, const char *value)
        : ViciElement(std::move(name), std::string(value))
    {
    }
    ViciElement(std::string name, ViciList list)
        : kind_(VICI_NODE_LIST), name_(std::move(name)), items_(std::move(list.items))
    {
    }
    // An initializer_list gives only const access to its elements, so the children are copied
    // here, while the vector form below can move them.
    ViciElement(std::string name, std::initializer_list<ViciElement> children)
        : kind_(VICI_NODE_SECTION), name_(std::move(name)), children_(children)
    {
    }
    ViciElement(std::string name, std::vector<ViciElement> children)
        : kind_(VICI_NODE_SECTION), name_(std::move(name)), children_(std::move(children))
    {
    }

    // Adds to whatever message already holds, which lets siblings and nested sections share one
    // string. A section holding one value writes a section start, the value and a section end; an
    // empty section or list still writes its start and end.
    void AppendTo(std::string *message) const
    {
        switch (kind_) {
        case VICI_NODE_KEY_VALUE:
            ViciAddKeyValue(message, name_, value_);
            break;
        case VICI_NODE_LIST:
            ViciAddListStart(message, name_);
            for (const std::string &item : items_)
                ViciAddListItem(message, item);
            ViciAddListEnd(message);
            break;
        case VICI_NODE_SECTION:
            ViciAddSectionStart(message, name_);
            for (const ViciElement &child : children_)
                child.AppendTo(message);
            ViciAddSectionEnd(message);
            break;
        }
    }

  private:
    ViciNodeKind kind_;
    std::string name_;
    std::string value_;
    std::vector<std::string> items_;
    std::vector<ViciElement> children_;
};

// Top-level elements get no section around them, and no elements give an empty string.
inline std::string ViciMessage(std::initializer_list<ViciElement> elements)
{
    std::string message;
    for (const ViciElement &element : elements)
        element.AppendTo(&message);
    return message;
}

// For elements collected at run time, which cannot be written as a braced list.
inline std::string ViciMessage(const std::vector<ViciElement> &elements)
{
    std::string message;
    for (const ViciElement &element : elements)
        element.AppendTo(&message);
    return message;
}

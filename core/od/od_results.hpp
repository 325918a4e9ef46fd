#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/result.hpp"

namespace crv {

class ObjectDictionary;
class ObjectEntry;
class ObjectSubEntry;

// The three results that hand out a dictionary, an entry or a sub-entry. The object belongs to the
// library, a device or a dictionary, never to the result; an error result refers to the invalid object
// of its kind, never to nothing.
//
// A result also keeps the dictionary that holds the object alive while the result (or a copy of it, or a
// reference taken with getShared) exists: a device that receives another dictionary, or is removed,
// drops only its own hold, so an application that still holds an entry never sees it freed under it.

class ResultObjectDictionary : public Result {
public:
    explicit ResultObjectDictionary(ObjectDictionary& dictionary);
    explicit ResultObjectDictionary(std::string const& errorText);
    ResultObjectDictionary(CrvErrorCode const& errorCode, std::string const& errorText);
    ResultObjectDictionary(CrvErrorCode const& errorCode, uint32_t exErrorCode, std::string const& errorText);
    ResultObjectDictionary(Result const& result);
    ResultObjectDictionary(ResultObjectDictionary const& other);
    ResultObjectDictionary& operator=(ResultObjectDictionary const& other);
    ~ResultObjectDictionary() override;

    ObjectDictionary& getResult() const;

#if !defined(SWIG)
    explicit ResultObjectDictionary(std::shared_ptr<ObjectDictionary> dictionary);
    // A reference that keeps the dictionary alive (the invalid dictionary is never freed anyway).
    std::shared_ptr<ObjectDictionary> getShared() const { return result; }
#endif

private:
    std::shared_ptr<ObjectDictionary> result;
};

class ResultObjectEntry : public Result {
public:
    explicit ResultObjectEntry(ObjectEntry& entry);
    explicit ResultObjectEntry(std::string const& errorText);
    ResultObjectEntry(CrvErrorCode const& errorCode, std::string const& errorText);
    ResultObjectEntry(CrvErrorCode const& errorCode, uint32_t exErrorCode, std::string const& errorText);
    ResultObjectEntry(Result const& result);
    ResultObjectEntry(ResultObjectEntry const& other);
    ResultObjectEntry& operator=(ResultObjectEntry const& other);
    ~ResultObjectEntry() override;

    ObjectEntry& getResult() const;

#if !defined(SWIG)
    std::shared_ptr<ObjectEntry> getShared() const { return result; }
#endif

private:
    std::shared_ptr<ObjectEntry> result;
};

class ResultObjectSubEntry : public Result {
public:
    explicit ResultObjectSubEntry(ObjectSubEntry& subEntry);
    explicit ResultObjectSubEntry(std::string const& errorText);
    ResultObjectSubEntry(CrvErrorCode const& errorCode, std::string const& errorText);
    ResultObjectSubEntry(CrvErrorCode const& errorCode, uint32_t exErrorCode, std::string const& errorText);
    ResultObjectSubEntry(Result const& result);
    ResultObjectSubEntry(ResultObjectSubEntry const& other);
    ResultObjectSubEntry& operator=(ResultObjectSubEntry const& other);
    ~ResultObjectSubEntry() override;

    ObjectSubEntry& getResult() const;

#if !defined(SWIG)
    std::shared_ptr<ObjectSubEntry> getShared() const { return result; }
#endif

private:
    std::shared_ptr<ObjectSubEntry> result;
};

#if !defined(SWIG)
// References that keep the owning dictionary alive when it is held by shared ownership (library and
// device dictionaries are); for any other object (the invalid ones, a dictionary on the stack) a plain,
// non-owning reference. The Python binding takes these for every object it hands to Python, e.g. for
// the sub-entry that ObjectEntry::getSubEntry returns.
std::shared_ptr<ObjectDictionary> shareObjectDictionary(ObjectDictionary& dictionary);
std::shared_ptr<ObjectEntry> shareObjectEntry(ObjectEntry& entry);
std::shared_ptr<ObjectSubEntry> shareObjectSubEntry(ObjectSubEntry& subEntry);
#endif

}  // namespace crv

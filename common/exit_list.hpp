#pragma once

// The objects of one kind that the end of the process must reach before the exit destroys the static
// objects they call into (a vendor library's state, a plug-in's exported objects).
//
// `add` puts an object on the list and registers the list's exit handler with std::atexit anew each time:
// exit handlers run in reverse order of registration, so the handler runs before the static objects of
// every image loaded before the call are destroyed. The handler walks the list with `forEach`. The list is
// never destroyed, as the handler runs among the destructors of static objects; an object that is
// destroyed first leaves it with `remove`.

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace crv {

template <typename T>
class ExitList {
public:
    // Puts the object on the list (once) and registers handler to run at exit.
    static void add(T* object, void (*handler)()) {
        {
            State& list = state();
            std::lock_guard<std::mutex> guard(list.lock);
            if (std::find(list.objects.begin(), list.objects.end(), object) == list.objects.end()) {
                list.objects.push_back(object);
            }
        }
        (void)std::atexit(handler);
    }

    static void remove(T* object) {
        State& list = state();
        std::lock_guard<std::mutex> guard(list.lock);
        list.objects.erase(std::remove(list.objects.begin(), list.objects.end(), object), list.objects.end());
    }

    // Calls end with each object on the list, holding the list's lock: an object being destroyed meanwhile
    // waits in `remove`.
    template <typename F>
    static void forEach(F&& end) {
        State& list = state();
        std::lock_guard<std::mutex> guard(list.lock);
        for (T* object : list.objects) {
            end(*object);
        }
    }

private:
    struct State {
        std::mutex lock;
        std::vector<T*> objects;
    };

    static State& state() {
        static auto* const list = new State();
        return *list;
    }
};

}  // namespace crv

// The display as another program on it sees it, over a connection of the test's own: the
// top-level windows (what a window manager and the user go by), whether the keyboard and
// the pointer are free for another program to take, and a keyboard whose keys it presses
// as the user does (XTEST: the display server delivers them to whichever window has the
// focus, in whatever process).
#pragma once

#include <QImage>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include <sys/types.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

namespace quorvel::testing {

class DisplayClient {
public:
    DisplayClient() : m_connection(xcb_connect(nullptr, nullptr))
    {
        if (!xcb_connection_has_error(m_connection))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
    }
    ~DisplayClient() { xcb_disconnect(m_connection); }
    DisplayClient(const DisplayClient&) = delete;
    DisplayClient& operator=(const DisplayClient&) = delete;

    // The shown top-level windows, bottom to top.
    std::vector<xcb_window_t> stacking() const
    {
        std::vector<xcb_window_t> shown;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, m_root), nullptr);
        if (!tree) return shown;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
            xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
                m_connection, xcb_get_window_attributes(m_connection, children[i]), nullptr);
            if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) shown.push_back(children[i]);
            std::free(attributes);
        }
        std::free(tree);
        return shown;
    }
    // The shown windows of the process `pid` (by their _NET_WM_PID), bottom to top: its
    // dialogs and its pop-ups (a completer's list).
    std::vector<xcb_window_t> windowsOf(pid_t pid) const
    {
        std::vector<xcb_window_t> found;
        for (const xcb_window_t window : stacking()) {
            const std::vector<std::uint32_t> owner = property(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
            if (owner.size() == 1 && owner[0] == static_cast<std::uint32_t>(pid)) found.push_back(window);
        }
        return found;
    }
    // The shown window of the process `pid`, if there is one.
    std::optional<xcb_window_t> windowOf(pid_t pid) const
    {
        const std::vector<xcb_window_t> found = windowsOf(pid);
        return found.empty() ? std::nullopt : std::optional<xcb_window_t>(found.front());
    }
    xcb_window_t transientFor(xcb_window_t window) const
    {
        const std::vector<std::uint32_t> value = property(window, "WM_TRANSIENT_FOR", XCB_ATOM_WINDOW);
        return value.empty() ? xcb_window_t{XCB_WINDOW_NONE} : value[0];
    }
    bool hasState(xcb_window_t window, const char* state) const
    {
        const std::vector<std::uint32_t> states = property(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
        return std::find(states.begin(), states.end(), atom(state)) != states.end();
    }
    // Whether `upper` lies above `lower`.
    bool isAbove(xcb_window_t upper, xcb_window_t lower) const
    {
        const std::vector<xcb_window_t> order = stacking();
        const auto up = std::find(order.begin(), order.end(), upper);
        const auto low = std::find(order.begin(), order.end(), lower);
        return up != order.end() && low != order.end() && up > low;
    }

    // Whether another program could take the keyboard and the pointer now (no program holds
    // either); what this one took to find out is let go at once.
    bool keyboardAndPointerAreFree() const
    {
        xcb_grab_keyboard_reply_t* keyboard = xcb_grab_keyboard_reply(
            m_connection,
            xcb_grab_keyboard(m_connection, 0, m_root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const bool keyboardFree = keyboard && keyboard->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(keyboard);
        xcb_grab_pointer_reply_t* pointer = xcb_grab_pointer_reply(
            m_connection,
            xcb_grab_pointer(m_connection, 0, m_root, XCB_EVENT_MASK_BUTTON_PRESS, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE, XCB_CURRENT_TIME),
            nullptr);
        const bool pointerFree = pointer && pointer->status == XCB_GRAB_STATUS_SUCCESS;
        std::free(pointer);
        if (keyboardFree) xcb_ungrab_keyboard(m_connection, XCB_CURRENT_TIME);
        if (pointerFree) xcb_ungrab_pointer(m_connection, XCB_CURRENT_TIME);
        sync();
        return keyboardFree && pointerFree;
    }

    // Types `text` (characters of the keyboard's first two levels) into the focused window.
    void type(const QString& text) const
    {
        for (const QChar c : text) {
            const std::optional<std::pair<xcb_keycode_t, bool>> key = keyFor(c.unicode());
            if (!key) continue;
            if (key->second) toggle(shiftKey(), true);
            toggle(key->first, true);
            toggle(key->first, false);
            if (key->second) toggle(shiftKey(), false);
        }
        sync();
    }
    // Presses and releases the key of `keysym` (0xff0d: Return).
    void press(std::uint32_t keysym) const
    {
        const std::optional<std::pair<xcb_keycode_t, bool>> key = keyFor(keysym);
        if (!key) return;
        toggle(key->first, true);
        toggle(key->first, false);
        sync();
    }

    // The whole screen as it is shown.
    QImage screenshot() const
    {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            m_connection,
            xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, ~0U),
            nullptr);
        QImage picture;
        if (image && image->depth == 24)
            picture = QImage(xcb_get_image_data(image), screen->width_in_pixels, screen->height_in_pixels,
                             QImage::Format_RGB32)
                          .copy();
        std::free(image);
        return picture;
    }

private:
    // Waits until the server has handled everything sent so far.
    void sync() const { std::free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr)); }

    void toggle(xcb_keycode_t key, bool down) const
    {
        xcb_test_fake_input(m_connection, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, XCB_NONE, 0, 0,
                            0);
    }
    xcb_keycode_t shiftKey() const { return keyFor(0xffe1).value_or(std::pair<xcb_keycode_t, bool>{50, false}).first; }
    // The key that gives `keysym`, and whether it needs Shift.
    std::optional<std::pair<xcb_keycode_t, bool>> keyFor(std::uint32_t keysym) const
    {
        const xcb_setup_t* setup = xcb_get_setup(m_connection);
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
            m_connection, xcb_get_keyboard_mapping(m_connection, setup->min_keycode, static_cast<std::uint8_t>(count)),
            nullptr);
        std::optional<std::pair<xcb_keycode_t, bool>> found;
        if (mapping) {
            const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
            const int perKey = mapping->keysyms_per_keycode;
            for (int level = 0; level < std::min(perKey, 2) && !found; ++level) {
                for (int key = 0; key < count && !found; ++key) {
                    if (symbols[key * perKey + level] == keysym)
                        found.emplace(static_cast<xcb_keycode_t>(setup->min_keycode + key), level == 1);
                }
            }
        }
        std::free(mapping);
        return found;
    }
    xcb_atom_t atom(const char* name) const
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
            nullptr);
        const xcb_atom_t found = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return found;
    }
    std::vector<std::uint32_t> property(xcb_window_t window, const char* name, xcb_atom_t type) const
    {
        std::vector<std::uint32_t> values;
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection, xcb_get_property(m_connection, 0, window, atom(name), type, 0, 64), nullptr);
        if (reply && reply->format == 32) {
            const auto* data = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
            values.assign(data, data + xcb_get_property_value_length(reply) / 4);
        }
        std::free(reply);
        return values;
    }

    xcb_connection_t* m_connection;
    xcb_window_t m_root = XCB_WINDOW_NONE;
};

}  // namespace quorvel::testing

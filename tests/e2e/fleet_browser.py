#!/usr/bin/python3
"""The gateway's console in headless Chromium, driven a line at a time, for a
test that changes the gateways behind the page while the browser stays.

    fleet_browser.py BASE_URL SCREENSHOT_DIR

Reads commands on standard input and answers each with one line:
    login USER PASSWORD   logs in as console_browser.py does (a reload keeps
                          the user in): "ok COOKIE", the session cookie's value
    send N                sends a CT_Get of the situations N times from the
                          request view, stopping when the login view shows:
                          "sent N ok K view app|login" (K answered with rows)
    reload                reloads the page: "view app|login"
    quit                  closes the browser
A failed check answers "error MESSAGE"; the browser stays for the next command.
"""
import contextlib
import sys

from console_browser import browser, log_in

QUERY = "<CT_Get><table>O4SRV.TSITDESC</table><column>SITNAME</column></CT_Get>"


def view(c):
    app, login = c.by_id("app"), c.by_id("login-view")
    c.until(lambda d: app.is_displayed() or login.is_displayed(), "the console or its login")
    return "app" if app.is_displayed() else "login"


def send(c, n):
    ok = 0
    for _ in range(n):
        if view(c) != "app":
            break
        # The answer, or the login view when the session was refused.
        c.send(QUERY, or_else=lambda: c.by_id("login-view").is_displayed())
        if view(c) == "app" and not c.by_id("fault").is_displayed() and "ZAG_CPU_Busy" in c.cells("rows"):
            ok += 1
    return f"sent {n} ok {ok} view {view(c)}"


def reload(c):
    c.driver.refresh()
    return f"view {view(c)}"


def login(c, user, password):
    log_in(c, user, password)
    return "ok " + c.driver.get_cookie("KSHSESSION")["value"]


def answer(c, words):
    if words[0] == "login" and len(words) == 3:
        return login(c, words[1], words[2])
    if words[0] == "send" and len(words) == 2:
        return send(c, int(words[1]))
    if words[0] == "reload":
        return reload(c)
    return f"error unknown command {words[0]}"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    base, shots = sys.argv[1:]
    with browser(base, shots, "fleet-chromium-") as c:
        print("ready", flush=True)
        for line in sys.stdin:
            words = line.split()
            if not words or words[0] == "quit":
                break
            try:
                with contextlib.redirect_stdout(sys.stderr):  # console_browser's own lines
                    reply = answer(c, words)
            except SystemExit as failed:  # a check of console_browser
                reply = f"error {failed.code}"
            except Exception as failed:  # selenium's own, such as a lost page
                reply = f"error {type(failed).__name__}: {failed}"
            print(reply.replace("\n", " "), flush=True)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The gateway's console driven in headless Chromium, as a user would use it.

    console_browser.py BASE_URL USER PASSWORD SCREENSHOT_DIR

Opens BASE_URL/soap/ (which leads to the console), logs in, reloads (the
session cookie keeps the user in), sends a CT_Get of the situations from the
request view, filters and sorts the Situations view, shows the Hubs view,
sends a request on a table that does not exist and sees its fault, and logs
out. A screenshot of each view goes to SCREENSHOT_DIR (its path printed as
"screenshot PATH"); every message of the browser's console is printed, and
one of level SEVERE fails the run. A failed check ends the script with
status 1 and says why on standard error.
"""
import contextlib
import os
import re
import shutil
import sys
import tempfile
import urllib.request
import xml.etree.ElementTree as ET

try:
    from selenium import webdriver
    from selenium.common.exceptions import TimeoutException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support import expected_conditions as EC
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as missing:
    sys.exit(f"python3-selenium is needed (scripts/install-deps): {missing}")

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WSDL_NS = "{http://schemas.xmlsoap.org/wsdl/}"
ENVELOPE = ('<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/"><SOAP-ENV:Body>'
            "{}</SOAP-ENV:Body></SOAP-ENV:Envelope>")


def fail(message):
    sys.exit(f"console_browser: {message}")


def check(condition, message):
    if not condition:
        fail(message)


class Console:
    def __init__(self, driver, base, shots):
        self.driver = driver
        self.base = base
        self.shots = shots
        self.wait = WebDriverWait(driver, 20)

    def by_id(self, element_id):
        return self.driver.find_element(By.ID, element_id)

    def until(self, condition, what):
        try:
            return self.wait.until(condition)
        except TimeoutException:
            fail(f"timed out waiting for {what}; page text:\n{self.driver.find_element(By.TAG_NAME, 'body').text}")

    def visible(self, element_id):
        return self.until(EC.visibility_of_element_located((By.ID, element_id)), f"#{element_id} to show")

    def screenshot(self, name):
        path = os.path.join(self.shots, name + ".png")
        check(self.driver.save_screenshot(path), f"screenshot {path} not saved")
        print(f"screenshot {path}")

    def cells(self, table_id, column=0):
        rows = self.driver.find_elements(By.CSS_SELECTOR, f"#{table_id} tbody tr")
        return [r.find_elements(By.TAG_NAME, "td")[column].text for r in rows]

    def send(self, method_xml, or_else=lambda: False):
        """Sends from the request view; waits for the answer, or until `or_else()` holds."""
        area = self.by_id("request")
        area.clear()
        area.send_keys(ENVELOPE.format(method_xml))
        self.driver.execute_script("document.getElementById('request-status').textContent = ''")
        self.by_id("send").click()
        self.until(lambda d: self.by_id("request-status").text.startswith("HTTP") or or_else(), "the answer")

    def tab(self, label):
        self.driver.find_element(By.XPATH, f"//nav[@id='tabs']/button[normalize-space()='{label}']").click()


def wsdl_methods(base):
    with urllib.request.urlopen(base + "soap/gateway.wsdl", timeout=20) as answer:
        root = ET.fromstring(answer.read())
    return {op.get("name") for op in root.iter(WSDL_NS + "operation")}


def log_in(c, user, password):
    c.driver.get(c.base + "soap/")
    c.until(EC.url_contains("kshhsoap.htm"), "the way from /soap/ to the console")
    c.visible("login-view")
    check(not c.by_id("app").is_displayed(), "the console shows its views before a login")
    c.screenshot("login")
    c.by_id("login-user").send_keys(user)
    c.by_id("login-password").send_keys(password)
    c.by_id("login-submit").click()
    c.visible("app")
    check(c.by_id("who").text == f"Logged in as {user}", f"who: {c.by_id('who').text!r}")
    session = c.driver.get_cookie("KSHSESSION")
    check(session is not None and session["httpOnly"], f"no HttpOnly session cookie: {session}")
    check(password not in c.driver.current_url, "the password is in the URL")
    check(c.by_id("login-password").get_attribute("value") == "", "the password stays in its field")
    # The session, not the page, keeps the user in.
    c.driver.refresh()
    c.visible("app")
    check(not c.by_id("login-view").is_displayed(), "a reload asks for the login again")
    print("logged in, and still after a reload")


def request_view(c, methods):
    picker = Select(c.by_id("method"))
    offered = [o.text for o in picker.options]
    check(set(offered) == methods and len(offered) == len(methods),
          f"the picker offers {sorted(offered)}, the WSDL {sorted(methods)}")
    for name in offered:
        picker.select_by_visible_text(name)
        template = c.by_id("request").get_attribute("value")
        # Only the requests inside a batch hold credentials, as placeholders.
        check(f"<{name}>" in template and f"</{name}>" in template and
              all(p == "PASSWORD" for p in re.findall(r"<password>(.*?)</password>", template)),
              f"template of {name}: {template}")
    print(f"templates for {len(offered)} methods")

    picker.select_by_visible_text("CT_Get")
    c.send("<CT_Get><table>O4SRV.TSITDESC</table><column>SITNAME</column><column>AUTOSTART</column></CT_Get>")
    check(not c.by_id("fault").is_displayed(), "a fault for a good CT_Get")
    names = c.cells("rows")
    check("ZAG_CPU_Busy" in names, f"ZAG_CPU_Busy not among the rows {names}")
    headers = [h.text for h in c.driver.find_elements(By.CSS_SELECTOR, "#rows thead th")]
    check(headers == ["SITNAME", "AUTOSTART"], f"columns {headers}")
    answer = c.by_id("answer").get_attribute("textContent")
    check(re.search(r"\n( +)<ROW>\n\1  <SITNAME>ZAG_CPU_Busy</SITNAME>\n\1  <AUTOSTART>", answer),
          f"the answer is not indented:\n{answer}")
    check(c.by_id("rows-count").text == f"{len(names)} rows", c.by_id("rows-count").text)
    c.screenshot("request")
    print(f"CT_Get: {len(names)} rows, ZAG_CPU_Busy among them")


def situations_view(c):
    c.tab("Situations")
    c.visible("situations-view")
    c.until(lambda d: len(c.cells("sit-table")) > 2, "the situations")
    every = c.cells("sit-table")
    check(every == sorted(every, key=str.lower), f"not sorted by name at first: {every}")
    # A situation's text is shown as text, never as markup.
    marked = [r for r in c.driver.find_elements(By.CSS_SELECTOR, "#sit-table tbody tr")
              if r.find_elements(By.TAG_NAME, "td")[0].text == "ZAG_Markup"]
    check(len(marked) == 1, "the situation ZAG_Markup is missing")
    check(marked[0].find_elements(By.TAG_NAME, "td")[1].text == '<b id="xss">bold</b>',
          "the markup in a situation's text did not stay text")
    check(not c.driver.find_elements(By.ID, "xss"), "a situation's text became an element of the page")

    c.by_id("sit-filter").send_keys("cpu_b")
    c.until(lambda d: len(c.cells("sit-table")) < len(every), "the filter to drop rows")
    kept = c.cells("sit-table")
    check(kept == ["ZAG_CPU_Busy"], f"the filter kept {kept}")
    check(c.by_id("sit-count").text == f"1 of {len(every)} situations", c.by_id("sit-count").text)
    c.screenshot("situations-filtered")
    c.by_id("sit-filter").clear()
    c.by_id("sit-filter").send_keys(" ")  # an input event with no words: every row again
    c.until(lambda d: len(c.cells("sit-table")) == len(every), "every row back")

    c.driver.find_element(By.CSS_SELECTOR, "#sit-table th[data-column='SITNAME'] button").click()
    down = c.cells("sit-table")
    check(down == sorted(every, key=str.lower, reverse=True), f"not sorted down by name: {down}")
    header = c.driver.find_element(By.CSS_SELECTOR, "#sit-table th[data-column='SITNAME']")
    check(header.get_attribute("aria-sort") == "descending", "the header does not say how it sorts")
    c.driver.find_element(By.CSS_SELECTOR, "#sit-table th[data-column='REEV_TIME'] button").click()
    times = c.cells("sit-table", 3)
    check(times == sorted(times), f"not sorted by REEV_TIME: {times}")
    c.screenshot("situations")
    print(f"situations: {len(every)}, filtered to {kept}, sorted both ways")


def hubs_view(c):
    c.tab("Hubs")
    c.visible("hubs-view")
    c.until(lambda d: c.cells("hub-table"), "the hub list")
    headers = [h.text for h in c.driver.find_elements(By.CSS_SELECTOR, "#hub-table thead th")]
    check("LMS_Name" in headers, f"hub columns {headers}")
    hubs = c.cells("hub-table", headers.index("LMS_Name"))
    check("HUB_MAIN" in hubs, f"hubs {hubs}")
    c.screenshot("hubs")
    print(f"hubs: {hubs}")


def fault_view(c):
    c.tab("Request")
    c.visible("request-view")
    c.send("<CT_Get><table>O4SRV.NO_SUCH_TABLE</table><column>SITNAME</column></CT_Get>")
    c.visible("fault")
    code = c.by_id("fault-code").text
    text = c.driver.find_element(By.CSS_SELECTOR, "#fault mark#fault-string").text
    check(code == "SOAP-ENV:Client" and text != "", f"fault {code!r} {text!r}")
    check(c.cells("rows") == [] and c.by_id("rows-count").text == "0 rows", "rows shown with a fault")
    check(f"<faultstring>{text}</faultstring>" in c.by_id("answer").get_attribute("textContent"), "the fault is not in the answer")
    c.screenshot("fault")
    print(f"fault: {code} {text}")


def log_out(c):
    c.by_id("logout").click()
    c.visible("login-view")
    check(c.by_id("login-error").text == "Logged out.", c.by_id("login-error").text)
    check(c.driver.get_cookie("KSHSESSION") is None, "the session cookie outlived the logout")
    check(c.cells("sit-table") == [] and c.cells("rows") == [], "data stays on the page after the logout")
    c.screenshot("logout")
    c.driver.refresh()
    c.visible("login-view")
    check(not c.by_id("app").is_displayed(), "a reload after the logout shows the console's views")
    print("logged out")


@contextlib.contextmanager
def browser(base, shots, prefix):
    """A Console on headless Chromium (profile in a temporary folder, its console's messages kept)."""
    for program in (CHROMIUM, CHROMEDRIVER):
        check(os.access(program, os.X_OK), f"{program} is needed (scripts/install-deps: chromium, chromium-driver)")
    os.makedirs(shots, exist_ok=True)
    profile = tempfile.mkdtemp(prefix=prefix)
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--disable-background-networking", "--disable-extensions", "--no-first-run",
                 f"--user-data-dir={profile}", "--window-size=1280,1000"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    service = Service(executable_path=CHROMEDRIVER, log_path=os.path.join(profile, "chromedriver.log"))
    driver = None
    try:
        driver = webdriver.Chrome(service=service, options=options)
        yield Console(driver, base, shots)
    finally:
        if driver is not None:
            driver.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    base, user, password, shots = sys.argv[1:]
    with browser(base, shots, "console-chromium-") as c:
        log_in(c, user, password)
        request_view(c, wsdl_methods(base))
        situations_view(c)
        hubs_view(c)
        fault_view(c)
        log_out(c)
        entries = c.driver.get_log("browser")
        for e in entries:
            print(f"browser {e['level']} {e['message']}")
        severe = [e for e in entries if e["level"] == "SEVERE"]
        check(not severe, f"{len(severe)} SEVERE messages in the browser's console")
        print("done")


if __name__ == "__main__":
    main()

// The gateway's console (kshhsoap.htm): log in, send any CT method, browse
// the hub's situations and the hub list. Every text that came from the
// server reaches the page through textContent, never as markup.
"use strict";

(function () {
  const SOAP_URL = "/soap";
  const SESSION_PAGE = "/soap/default.htm";  // small page the login and logout actions answer with
  const HUB_LIST = "/soap/kshxhubs.xml";
  const SIT_COLUMNS = ["SITNAME", "TEXT", "AUTOSTART", "REEV_TIME"];

  // One request per CT method of gateway.wsdl, with the elements it takes.
  // The methods carry no credentials: the session stands for the user. The
  // requests inside a batch speak for themselves, so theirs are to be filled.
  const TEMPLATES = {
    CT_Get: "<CT_Get>\n  <table>O4SRV.TSITDESC</table>\n  <column>SITNAME</column>\n  <column>AUTOSTART</column>\n" +
      "  <filter>SITNAME;LIKE;ZAG%</filter>\n</CT_Get>",
    CT_SQL: "<CT_SQL>\n  <table>O4SRV.TSITDESC</table>\n" +
      "  <sql>SELECT SITNAME, REEV_TIME FROM O4SRV.TSITDESC WHERE SITNAME = \"ZAG_CPU_Busy\"</sql>\n</CT_SQL>",
    CT_Action: "<CT_Action>\n  <table>O4SRV.TSITDESC</table>\n  <action>start</action>\n  <column>SITNAME</column>\n" +
      "  <filter>AUTOSTART;EQ;*NO</filter>\n</CT_Action>",
    CT_Alert: "<CT_Alert>\n  <name>ZAG_CPU_Busy</name>\n  <source>alpha:ZAG</source>\n  <item>cpu0</item>\n" +
      "  <type>sampled</type>\n  <data>raised from the console</data>\n</CT_Alert>",
    CT_Acknowledge: "<CT_Acknowledge>\n  <name>ZAG_CPU_Busy</name>\n  <source>alpha:ZAG</source>\n" +
      "  <expire>60</expire>\n</CT_Acknowledge>",
    CT_Reset: "<CT_Reset>\n  <name>ZAG_CPU_Busy</name>\n  <source>alpha:ZAG</source>\n</CT_Reset>",
    CT_Resurface: "<CT_Resurface>\n  <name>ZAG_CPU_Busy</name>\n  <source>alpha:ZAG</source>\n</CT_Resurface>",
    CT_Activate: "<CT_Activate>\n  <name>ZAG_CPU_Busy</name>\n  <type>situation</type>\n" +
      "  <source>alpha:ZAG</source>\n</CT_Activate>",
    CT_Deactivate: "<CT_Deactivate>\n  <name>ZAG_CPU_Busy</name>\n  <type>situation</type>\n" +
      "  <source>alpha:ZAG</source>\n</CT_Deactivate>",
    CT_WTO: "<CT_WTO>\n  <data>message from the console</data>\n  <severity>Informational</severity>\n" +
      "  <category>Console</category>\n</CT_WTO>",
    CT_Thresholds: "<CT_Thresholds>\n  <target>alpha:ZAG</target>\n  <name>ZAG_CPU_Busy</name>\n" +
      "  <thresholdname>ZAG_CPU.Busy_Percent</thresholdname>\n  <thresholdvalue>9000</thresholdvalue>\n</CT_Thresholds>",
    CT_Affinity: "<CT_Affinity>\n  <resid>KSH.GATEWAY</resid>\n</CT_Affinity>",
    CT_Export: "<CT_Export>\n  <filename>console.xml</filename>\n  <request id=\"sits\">\n" +
      "    <CT_Get><userid>USER</userid><password>PASSWORD</password>\n" +
      "      <table>O4SRV.TSITDESC</table><column>SITNAME</column></CT_Get>\n  </request>\n</CT_Export>",
    CT_EMail: "<CT_EMail>\n  <server>127.0.0.1:25</server>\n  <sender>vemsd@example.org</sender>\n" +
      "  <receiver>ops@example.org</receiver>\n  <subject>Situations</subject>\n" +
      "  <message>The situations are attached.</message>\n  <request id=\"sits\">\n" +
      "    <CT_Get><userid>USER</userid><password>PASSWORD</password>\n" +
      "      <table>O4SRV.TSITDESC</table><column>SITNAME</column></CT_Get>\n  </request>\n</CT_EMail>",
    CT_Redirect: "<CT_Redirect>\n  <request endpoint=\"http://127.0.0.1:15201/\" id=\"other\">\n" +
      "    <CT_Get><userid>USER</userid><password>PASSWORD</password>\n" +
      "      <table>O4SRV.TSITDESC</table><column>SITNAME</column></CT_Get>\n  </request>\n</CT_Redirect>",
    CT_Execute: "<CT_Execute>\n  <filename>request.xml</filename>\n</CT_Execute>",
  };

  const $ = (id) => document.getElementById(id);

  function envelope(method) {
    return "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">\n<SOAP-ENV:Body>\n" +
      method + "\n</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\n";
  }

  // ------------------------------------------------------------ the gateway

  // Posts a SOAP document; resolves to {status, text, doc, fault, rows}.
  async function postSoap(text) {
    const response = await fetch(SOAP_URL, {
      method: "POST",
      headers: { "Content-Type": "text/xml; charset=utf-8" },
      body: text,
      credentials: "same-origin",
    });
    const body = await response.text();
    const doc = new DOMParser().parseFromString(body, "text/xml");
    const parsed = doc.getElementsByTagName("parsererror").length === 0;
    return {
      status: response.status,
      text: body,
      doc: parsed ? doc : null,
      fault: parsed ? faultOf(doc) : null,
      rows: parsed ? rowsOf(doc) : [],
    };
  }

  function firstByLocalName(root, name) {
    return root.getElementsByTagNameNS("*", name)[0] || null;
  }

  function textOf(root, name) {
    const e = root && firstByLocalName(root, name);
    return e ? e.textContent.trim() : "";
  }

  // The fault of a SOAP 1.1 or 1.2 answer, or null.
  function faultOf(doc) {
    const fault = firstByLocalName(doc, "Fault");
    if (!fault) return null;
    const code = textOf(fault, "faultcode") || textOf(firstByLocalName(fault, "Code"), "Value");
    const string = textOf(fault, "faultstring") || textOf(firstByLocalName(fault, "Reason"), "Text");
    const detail = textOf(fault, "detail") || textOf(fault, "Detail");
    return { code, string, detail };
  }

  // The ROW elements of an answer as objects of column name to value.
  function rowsOf(doc) {
    return Array.from(doc.getElementsByTagNameNS("*", "ROW"), (row) => {
      const values = {};
      for (const cell of row.children) values[cell.localName] = cell.textContent.trim();
      return values;
    });
  }

  function basic(user, password) {
    const bytes = new TextEncoder().encode(user + ":" + password);
    return "Basic " + btoa(String.fromCharCode(...bytes));
  }

  // ------------------------------------------------------------ rendering

  function escapeXml(s) {
    return s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  function startTag(e) {
    let tag = "<" + e.nodeName;
    for (const a of e.attributes) tag += " " + a.name + "=\"" + escapeXml(a.value).replace(/"/g, "&quot;") + "\"";
    return tag;
  }

  // The document as text, one element a line, children indented.
  function indentXml(node, depth, lines) {
    const pad = "  ".repeat(depth);
    const kids = Array.from(node.childNodes).filter(
      (k) => k.nodeType === Node.ELEMENT_NODE || k.nodeType === Node.CDATA_SECTION_NODE || k.textContent.trim() !== "");
    if (kids.length === 0) {
      lines.push(pad + startTag(node) + "/>");
    } else if (kids.every((k) => k.nodeType !== Node.ELEMENT_NODE)) {
      const text = kids.map((k) => k.nodeType === Node.CDATA_SECTION_NODE ? "<![CDATA[" + k.data + "]]>"
        : escapeXml(k.textContent.trim())).join("");
      lines.push(pad + startTag(node) + ">" + text + "</" + node.nodeName + ">");
    } else {
      lines.push(pad + startTag(node) + ">");
      for (const k of kids) {
        if (k.nodeType === Node.ELEMENT_NODE) indentXml(k, depth + 1, lines);
        else lines.push(pad + "  " + escapeXml(k.textContent.trim()));
      }
      lines.push(pad + "</" + node.nodeName + ">");
    }
    return lines;
  }

  function clear(e) {
    while (e.firstChild) e.removeChild(e.firstChild);
  }

  function cell(tag, text) {
    const c = document.createElement(tag);
    c.textContent = text;
    return c;
  }

  // The columns of rows in the order they first appear.
  function columnsOf(rows) {
    const seen = [];
    for (const r of rows) for (const k of Object.keys(r)) if (!seen.includes(k)) seen.push(k);
    return seen;
  }

  // Fills `table` with a header of `columns` and one line per row. `onHeader`
  // (optional) makes each header a button called with its column.
  function fillTable(table, columns, rows, onHeader) {
    clear(table);
    const head = table.createTHead().insertRow();
    for (const c of columns) {
      const th = document.createElement("th");
      th.scope = "col";
      th.dataset.column = c;
      if (onHeader) {
        const b = cell("button", c);
        b.type = "button";
        b.addEventListener("click", () => onHeader(c));
        th.appendChild(b);
      } else {
        th.textContent = c;
      }
      head.appendChild(th);
    }
    const body = table.createTBody();
    for (const r of rows) {
      const tr = body.insertRow();
      for (const c of columns) tr.appendChild(cell("td", r[c] === undefined ? "" : r[c]));
    }
  }

  // ------------------------------------------------------------ session

  function showLoggedIn(user) {
    $("login-view").hidden = true;
    $("app").hidden = false;
    $("logout").hidden = false;
    $("who").textContent = user ? "Logged in as " + user : "";
  }

  function showLogin(message) {
    $("app").hidden = true;
    $("logout").hidden = true;
    $("who").textContent = "";
    $("login-view").hidden = false;
    $("login-error").textContent = message || "";
    for (const id of ["rows", "sit-table", "hub-table"]) clear($(id));
    for (const id of ["answer", "rows-count", "sit-count", "hub-count", "request-status"]) $(id).textContent = "";
    $("fault").hidden = true;
    $("login-user").focus();
  }

  // A fault that means the request had no user who could log on.
  function isLoggedOut(fault) {
    return fault !== null && /Userid or Password|logon validation failed/.test(fault.string);
  }

  async function login(event) {
    event.preventDefault();
    const user = $("login-user").value.trim();
    const password = $("login-password");
    $("login-submit").disabled = true;
    try {
      const response = await fetch(SESSION_PAGE + "?action=login", {
        headers: { Authorization: basic(user, password.value) },
        credentials: "same-origin",
        cache: "no-store",
      });
      password.value = "";
      if (!response.ok) {
        $("login-error").textContent = response.status === 401 ? "Invalid user ID or password." :
          "Login failed (HTTP " + response.status + ").";
        return;
      }
      sessionStorage.setItem("user", user);  // the name only, to show it
      showLoggedIn(user);
      await loadSituations();
    } catch (e) {
      $("login-error").textContent = "The gateway cannot be reached: " + e.message;
    } finally {
      $("login-submit").disabled = false;
    }
  }

  async function logout() {
    sessionStorage.removeItem("user");
    try {
      await fetch(SESSION_PAGE + "?action=logout", { credentials: "same-origin", cache: "no-store" });
    } finally {
      showLogin("Logged out.");
    }
  }

  // ------------------------------------------------------------ views

  function showView(id) {
    for (const b of $("tabs").querySelectorAll("button")) {
      const on = b.dataset.view === id;
      b.setAttribute("aria-pressed", String(on));
      $(b.dataset.view).hidden = !on;
    }
    if (id === "hubs-view" && !$("hub-table").rows.length) loadHubs();
  }

  async function send() {
    $("send").disabled = true;
    $("request-status").textContent = "Sending...";
    try {
      const answer = await postSoap($("request").value);
      $("request-status").textContent = "HTTP " + answer.status;
      showAnswer(answer);
      if (isLoggedOut(answer.fault)) showLogin("Your session has ended: log in again.");
    } catch (e) {
      $("request-status").textContent = "The gateway cannot be reached: " + e.message;
    } finally {
      $("send").disabled = false;
    }
  }

  function showAnswer(answer) {
    $("answer").textContent = answer.doc ? indentXml(answer.doc.documentElement, 0, []).join("\n") : answer.text;
    const fault = answer.fault;
    $("fault").hidden = fault === null;
    $("fault-code").textContent = fault ? fault.code : "";
    $("fault-string").textContent = fault ? fault.string : "";
    $("fault-detail").textContent = fault ? fault.detail : "";
    fillTable($("rows"), columnsOf(answer.rows), answer.rows);
    $("rows-count").textContent = answer.rows.length + (answer.rows.length === 1 ? " row" : " rows");
  }

  // Situations: read once, then filtered and sorted here. False when the
  // request had no user (not logged in, or the session ended).
  const sits = { rows: [], sortColumn: "SITNAME", ascending: true };

  async function loadSituations() {
    const columns = SIT_COLUMNS.map((c) => "<column>" + c + "</column>").join("");
    const answer = await postSoap(envelope("<CT_Get><table>O4SRV.TSITDESC</table>" + columns + "</CT_Get>"));
    if (isLoggedOut(answer.fault)) return false;
    sits.rows = answer.fault ? [] : answer.rows;
    $("sit-count").textContent = answer.fault ? "Fault: " + answer.fault.string : "";
    renderSituations();
    return true;
  }

  function renderSituations() {
    const words = $("sit-filter").value.trim().toLowerCase();
    const shown = sits.rows.filter((r) => !words || SIT_COLUMNS.some((c) => (r[c] || "").toLowerCase().includes(words)));
    const key = sits.sortColumn;
    const sign = sits.ascending ? 1 : -1;
    shown.sort((a, b) => sign * (a[key] || "").localeCompare(b[key] || "", undefined, { numeric: true }));
    fillTable($("sit-table"), SIT_COLUMNS, shown, (column) => {
      sits.ascending = sits.sortColumn === column ? !sits.ascending : true;
      sits.sortColumn = column;
      renderSituations();
    });
    const th = $("sit-table").querySelector("th[data-column=\"" + key + "\"]");
    if (th) th.setAttribute("aria-sort", sits.ascending ? "ascending" : "descending");
    if (!$("sit-count").textContent.startsWith("Fault"))
      $("sit-count").textContent = shown.length + " of " + sits.rows.length + " situations";
  }

  async function loadHubs() {
    try {
      const response = await fetch(HUB_LIST, { credentials: "same-origin", cache: "no-store" });
      const doc = new DOMParser().parseFromString(await response.text(), "text/xml");
      const hubs = Array.from(doc.getElementsByTagName("HUB"), (hub) => {
        const values = {};
        for (const c of hub.children) values[c.localName] = c.textContent.trim();
        return values;
      });
      fillTable($("hub-table"), columnsOf(hubs), hubs);
      $("hub-count").textContent = hubs.length + (hubs.length === 1 ? " hub" : " hubs");
    } catch (e) {
      $("hub-count").textContent = "The hub list cannot be read: " + e.message;
    }
  }

  // ------------------------------------------------------------ start

  function start() {
    const picker = $("method");
    for (const name of Object.keys(TEMPLATES)) picker.appendChild(cell("option", name));
    const pick = () => { $("request").value = envelope(TEMPLATES[picker.value]); };
    picker.addEventListener("change", pick);
    pick();
    $("login-form").addEventListener("submit", login);
    $("logout").addEventListener("click", logout);
    $("send").addEventListener("click", send);
    $("sit-filter").addEventListener("input", renderSituations);
    $("sit-reload").addEventListener("click", async () => {
      if (!(await loadSituations())) showLogin("Your session has ended: log in again.");
    });
    $("hub-reload").addEventListener("click", loadHubs);
    for (const b of $("tabs").querySelectorAll("button")) b.addEventListener("click", () => showView(b.dataset.view));
    // A live session cookie logs the page in: the first read tells.
    loadSituations().then((loggedIn) => {
      if (loggedIn) showLoggedIn(sessionStorage.getItem("user"));
      else showLogin("");
    }, (e) => showLogin("The gateway cannot be reached: " + e.message));
  }

  start();
})();

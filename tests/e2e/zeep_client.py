#!/usr/bin/python3
"""A SOAP toolkit's client of a running gateway, as a client developer writes it.

    zeep_client.py BASE_URL USER PASSWORD

python3-zeep reads the gateway's WSDL from BASE_URL/soap/gateway.wsdl and
calls CT_SQL, CT_Get, CT_Alert and CT_Export over the SOAP 1.1 and the SOAP
1.2 binding, reading the rows of the answers as Python objects; a wrong
password must raise zeep.exceptions.Fault with the gateway's text. Every
check that fails ends the script with status 1 and says why on standard
error; what the calls did is printed one line each, for the test that runs
the script to compare with the hub store and the files written.
"""
import sys

try:
    import requests
    import zeep
    from lxml import etree
except ImportError as missing:
    sys.exit(f"python3-zeep is needed (scripts/install-deps): {missing}")

BINDINGS = {
    "GatewaySoap11": {"content_type": "text/xml; charset=utf-8", "fault_status": 200, "fault_code": "SOAP-ENV:Client"},
    "GatewaySoap12": {
        "content_type": "application/soap+xml; charset=utf-8",
        "fault_status": 400,
        "fault_code": "soap:Sender",
    },
}


class RecordingTransport(zeep.Transport):
    """Keeps the last HTTP answer, whose headers zeep does not show."""

    last = None

    def post(self, address, message, headers):
        self.last = super().post(address, message, headers)
        return self.last


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def columns(row):
    """A ROW as a dict of its column elements' local names and texts."""
    return {etree.QName(e).localname: e.text for e in row._value_1}


def table_rows(answer, table):
    """The rows of the one TABLE of an answer, checking its names."""
    check(len(answer) == 1, f"one TABLE expected: {answer!r}")
    t = answer[0]
    check(t.name == table, f"TABLE name {t.name!r}, expected {table!r}")
    check(t.OBJECT, f"TABLE {table} without OBJECT")
    return [columns(r) for r in t.DATA.ROW] if t.DATA is not None else []


def run_binding(client, transport, binding, base, user, password):
    expect = BINDINGS[binding]
    gw = client.bind("Gateway", binding)
    address = gw._binding_options["address"]
    check(address == base + "soap", f"{binding} address {address!r}, expected {base + 'soap'!r}")
    who = {"userid": user, "password": password}

    rows = table_rows(
        gw.CT_SQL(**who, table="O4SRV.TSITDESC",
                  sql='SELECT SITNAME, REEV_TIME FROM O4SRV.TSITDESC WHERE SITNAME = "ZAG_CPU_Busy"'),
        "O4SRV.TSITDESC")
    check(rows == [{"SITNAME": "ZAG_CPU_Busy", "REEV_TIME": "000500"}], f"CT_SQL rows {rows!r}")
    got = transport.last.headers.get("Content-Type")
    check(got == expect["content_type"], f"{binding} answered as {got!r}")
    print(binding, "CT_SQL", rows[0]["SITNAME"], rows[0]["REEV_TIME"])

    rows = table_rows(
        gw.CT_Get(**who, table="O4SRV.TSITDESC", column=["SITNAME", "REEV_TIME"], filter=["REEV_TIME;EQ;001500"]),
        "O4SRV.TSITDESC")
    names = sorted(r["SITNAME"] for r in rows)
    check(names == ["UADVISOR_ZAG_CPU", "ZAG_Disk_Full", "ZAG_Mem_Pressure_East_0001"], f"CT_Get rows {rows!r}")
    check(all(set(r) == {"SITNAME", "REEV_TIME"} for r in rows), f"CT_Get columns {rows!r}")
    print(binding, "CT_Get", *names)

    source = "zeep-" + binding
    rows = table_rows(gw.CT_Alert(**who, name="ZAG_CPU_Busy", source=source, data="raised by " + binding),
                      "O4SRV.TSITSTSH")
    check(rows == [{"RC": "0"}], f"CT_Alert rows {rows!r}")
    print(binding, "CT_Alert", source)

    out = "zeep-" + binding + ".xml"
    answer = gw.CT_Export(**who, filename=out, request=[
        {"id": "sits", "CT_Get": {**who, "table": "O4SRV.TSITDESC", "column": ["SITNAME"],
                                  "filter": ["SITNAME;EQ;ZAG_Proc_Missing"]}}])
    check(len(answer) == 1 and answer[0].ID == "sits", f"CT_Export answer {answer!r}")
    rows = table_rows(answer[0]._value_1, "O4SRV.TSITDESC")
    check(rows == [{"SITNAME": "ZAG_Proc_Missing"}], f"CT_Export rows {rows!r}")
    print(binding, "CT_Export", out)

    wrong = password[::-1] if password[::-1] != password else password + "x"  # as long: no length refusal
    try:
        gw.CT_SQL(userid=user, password=wrong, table="O4SRV.TSITDESC",
                  sql="SELECT SITNAME FROM O4SRV.TSITDESC")
        raise AssertionError(f"{binding}: a wrong password raised no fault")
    except zeep.exceptions.Fault as fault:
        check(fault.message == "LMS logon validation failed.", f"fault text {fault.message!r}")
        check(fault.code == expect["fault_code"], f"fault code {fault.code!r}")
        check(fault.detail is not None and fault.detail.text == user, f"fault detail {fault.detail!r}")
        check(transport.last.status_code == expect["fault_status"], f"fault status {transport.last.status_code}")
        print(binding, "Fault", fault.message)


def main(argv):
    if len(argv) != 4:
        sys.exit(__doc__)
    base, user, password = argv[1], argv[2], argv[3]
    if not base.endswith("/"):
        base += "/"
    session = requests.Session()
    session.trust_env = False  # loopback: no proxy of the environment
    transport = RecordingTransport(session=session, timeout=30, operation_timeout=60)
    client = zeep.Client(base + "soap/gateway.wsdl", transport=transport)
    try:
        for binding in BINDINGS:
            run_binding(client, transport, binding, base, user, password)
    except (AssertionError, zeep.exceptions.Error) as failed:
        sys.exit(f"zeep_client: {failed!r}")


if __name__ == "__main__":
    main(sys.argv)

// The service of the gSOAP peer (bench/gsoap_peer.cpp), read by soapcpp2:
// one operation CT_SQL taking the gateway's four request elements and
// answering a one-row TABLE inside a Success element, as the gateway does.
//gsoap chk schema namespace: urn:lanthe-soap:check
//gsoap chk schema form: unqualified
//gsoap chk service name: peer
//gsoap chk service style: document
//gsoap chk service encoding: literal

struct ROW {
    char* SITNAME;
    char* REEV_USCORETIME;
};

struct DATA {
    int __size;
    struct ROW* ROW;
};

struct TABLE {
    @char* name;
    char* OBJECT;
    struct DATA DATA;
};

struct chk__Success {
    struct TABLE TABLE;
};

// The request element is unqualified, as clients of the gateway send it.
int CT_USCORESQL(char* userid, char* password, char* table, char* sql, struct chk__Success* Success);

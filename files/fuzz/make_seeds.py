#!/usr/bin/python3
"""Writes seed inputs into the folder given as the argument: request heads
for the request target, XML bodies (deep nesting among them) for the XML one.
The folder's name says which."""
import os
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


def write(name, data):
    with open(os.path.join(out, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


if "xml" in os.path.basename(out.rstrip("/")):
    D = 'xmlns:D="DAV:"'
    write("propfind_allprop", f'<?xml version="1.0"?><D:propfind {D}><D:allprop/></D:propfind>')
    write("propfind_props", f'<D:propfind {D} xmlns:z="urn:z"><D:prop><D:getetag/><z:x/></D:prop></D:propfind>')
    write("proppatch", f'<D:propertyupdate {D}><D:set><D:prop><z:a xmlns:z="urn:z" z:k="v">x<b>y</b>&amp;</z:a>'
          f'</D:prop></D:set><D:remove><D:prop><q xmlns="urn:q"/></D:prop></D:remove></D:propertyupdate>')
    write("lock", f'<D:lockinfo {D}><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>'
          f'<D:owner><D:href>mailto:a@b</D:href></D:owner></D:lockinfo>')
    write("deep_owner", f'<D:lockinfo {D}><D:owner>' + "<a>" * 25000 + "</a>" * 25000 + '</D:owner></D:lockinfo>')
    write("deep_value", f'<D:propertyupdate {D}><D:set><D:prop><v xmlns="urn:v">' + "<a>" * 30000 + "x" +
          "</a>" * 30000 + '</v></D:prop></D:set></D:propertyupdate>')
    write("deep_unclosed", f'<D:propfind {D}>' + "<a>" * 60000)
    write("near_limit", f'<D:propertyupdate {D}><D:set><D:prop><v xmlns="urn:v">' + "<a>" * 59 +
          "</a>" * 59 + '</v></D:prop></D:set></D:propertyupdate>')
    write("doctype", '<?xml version="1.0"?><!DOCTYPE d [<!ENTITY a "aaaa">]><D:propfind xmlns:D="DAV:"/>')
else:
    def head(method, target, *headers):
        return f"{method} {target} HTTP/1.1\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n"

    write("get", head("GET", "/Quorvane_Files/a%20b.txt", "Host: 192.168.1.5:8080", "Range: bytes=0-99",
                      "If-None-Match: \"10-5f\", W/\"x\"", "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT"))
    write("put_prefix", head("PUT", "/nv_files/nv_files/Quorvane_Files/%E4%B8%AD.txt?x=1", "Host: desk.local",
                             "Content-Length: 3", "If-Match: *",
                             "Authorization: Basic dXNlcjpwYTpzcyB3w7ZyZA=="))
    write("copy", head("COPY", "http://[fe80::1]:80/nv_files/a", "Host: [fe80::1]",
                       "Destination: http://Quorvane_Media.local./nv_files/b%2F..%2Fc", "Overwrite: F",
                       "If-Unmodified-Since: Sunday, 06-Nov-94 08:49:37 GMT"))
    write("if_range", head("GET", "/v.bin", "Host: desk", "Range: bytes=10-",
                           "If-Range: Tue, 14 Nov 2023 22:13:20 GMT"))
    write("if_range_tag", head("GET", "/v.bin", "Host: desk", "Range: bytes=10-", "If-Range: W/\"3e8-65540e60\""))
    write("ranges", head("GET", "/big", "Host: localhost", "Range: bytes=-500",
                         "If-Modified-Since: Sun Nov  6 08:49:37 1994"))
    write("odd", head("PROPFIND", "/..%2f..%2fetc/%00x/%C0%AF", "Host: evil.example:99999",
                      "Authorization: basic =", "Range: bytes=5-1"))

#!/usr/bin/env python3
"""The web side of a BOINC project, as far as a real client sees it, for one work unit: the
master page, the scheduler (one task on the first request, an acknowledgement for every result
reported), the download of the work unit's input file and the upload handler.  A test fixture
for scripts/boinc_check; it listens on 127.0.0.1 only and ends when its parent test kills it.

usage: tests/boinc_project_standin.py <port> <input file> <upload dir> <log file>
The log gets one line per event: "master", "scheduler", "sent <result>", "download <file>",
"upload <file> <bytes>", "reported <result>"; each report is kept beside it as report_<result>.xml.
"""
import hashlib
import http.server
import os
import re
import sys
import time

APP = "quelto"
VERSION = 100
WORK_UNIT = "quelto_wu_1"
RESULT = WORK_UNIT + "_0"
# The open names of the outputs, in the order of their physical names _r0, _r1.
OUTPUTS = ("results.json.txt", "results.txt")


class Project(http.server.BaseHTTPRequestHandler):
    port = 0
    input_file = ""
    upload_dir = ""
    log_file = ""
    task_sent = False

    def log_message(self, *args):
        pass

    def note(self, text):
        with open(self.log_file, "a", encoding="utf-8") as log:
            log.write(text + "\n")

    def reply(self, body, content_type="text/xml"):
        data = body if isinstance(body, bytes) else body.encode()
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def url(self, path):
        return "http://127.0.0.1:%d/%s" % (self.port, path)

    def do_GET(self):
        if self.path.startswith("/download/"):
            name = os.path.basename(self.path)
            self.note("download " + name)
            with open(self.input_file, "rb") as f:
                self.reply(f.read(), "application/octet-stream")
            return
        self.note("master")
        self.reply("<html><head><title>quelto test project</title>\n"
                   "<!-- <scheduler>%s</scheduler> -->\n</head><body>quelto test project</body></html>\n"
                   % self.url("quelto_cgi/cgi"), "text/html")

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if "file_upload_handler" in self.path:
            self.upload(body)
        else:
            self.scheduler(body.decode(errors="replace"))

    def upload(self, body):
        if b"<get_file_size>" in body:
            self.reply("<data_server_reply>\n<status>0</status>\n<file_size>0</file_size>\n</data_server_reply>\n")
            return
        name = re.search(rb"<name>([^<]+)</name>", body).group(1).decode()
        header, _, data = body.partition(b"<data>\n")
        size = int(re.search(rb"<nbytes>([0-9.]+)</nbytes>", header).group(1).split(b".")[0])
        with open(os.path.join(self.upload_dir, name), "wb") as f:
            f.write(data[:size])
        self.note("upload %s %d" % (name, size))
        self.reply("<data_server_reply>\n<status>0</status>\n</data_server_reply>\n")

    def scheduler(self, request):
        self.note("scheduler")
        reply = ["<scheduler_reply>", "<scheduler_version>720</scheduler_version>",
                 "<project_name>quelto test project</project_name>",
                 "<master_url>%s</master_url>" % self.url("quelto/"), "<request_delay>1</request_delay>"]
        for name in re.findall(r"<result>\s*<name>([^<]+)</name>", request):
            self.note("reported " + name)
            # The report carries the task's stderr.txt, the program's log.
            with open(os.path.join(os.path.dirname(self.log_file), "report_%s.xml" % name), "w") as f:
                f.write(request)
            reply.append("<result_ack><name>%s</name></result_ack>" % name)
        if not Project.task_sent:
            Project.task_sent = True
            self.note("sent " + RESULT)
            reply.append(self.task())
        reply.append("</scheduler_reply>\n")
        self.reply("\n".join(reply))

    def task(self):
        with open(self.input_file, "rb") as f:
            data = f.read()
        input_name = WORK_UNIT + "_in"
        parts = ["<file_info><name>%s</name><url>%s</url><md5_cksum>%s</md5_cksum><nbytes>%d</nbytes></file_info>"
                 % (input_name, self.url("download/" + input_name), hashlib.md5(data).hexdigest(), len(data))]
        for i in range(len(OUTPUTS)):
            parts.append("<file_info><name>%s_r%d</name><generated_locally/><upload_when_present/>"
                         "<max_nbytes>10000000</max_nbytes><url>%s</url></file_info>"
                         % (RESULT, i, self.url("quelto_cgi/file_upload_handler")))
        # The client copies the work file into the slot: the program rewrites its copy as ranges
        # finish, and the project's file stays as it was sent.
        parts.append("<workunit><name>%s</name><app_name>%s</app_name><version_num>%d</version_num>"
                     "<rsc_fpops_est>1e12</rsc_fpops_est><rsc_fpops_bound>1e16</rsc_fpops_bound>"
                     "<rsc_memory_bound>2e9</rsc_memory_bound><rsc_disk_bound>1e9</rsc_disk_bound>"
                     "<file_ref><file_name>%s</file_name><open_name>worktodo.txt</open_name><copy_file/></file_ref>"
                     "</workunit>" % (WORK_UNIT, APP, VERSION, input_name))
        refs = "".join("<file_ref><file_name>%s_r%d</file_name><open_name>%s</open_name></file_ref>"
                       % (RESULT, i, name) for i, name in enumerate(OUTPUTS))
        parts.append("<result><name>%s</name><wu_name>%s</wu_name><report_deadline>%d</report_deadline>"
                     "<version_num>%d</version_num>%s</result>"
                     % (RESULT, WORK_UNIT, int(time.time()) + 7 * 86400, VERSION, refs))
        return "\n".join(parts)


def main():
    Project.port = int(sys.argv[1])
    Project.input_file, Project.upload_dir, Project.log_file = sys.argv[2:5]
    http.server.ThreadingHTTPServer(("127.0.0.1", Project.port), Project).serve_forever()


if __name__ == "__main__":
    main()

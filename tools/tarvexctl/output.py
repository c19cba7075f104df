"""A command's result: the JSON object, the raw exchanges, CSV."""

import json

from .errors import EXIT_OK
from .protocol import cc_text, hex_bytes
from .table import find_command
from .transport import as_run, ipmitool_argv, shown_argv


def raw_lines(ctx):
    lines = []
    in_batch = 0
    for index, (request, response) in enumerate(ctx.exchanges):
        if index in ctx.batches:
            in_batch = ctx.batches[index]
            argv = [ctx.inv.ipmitool] + list(ctx.inv.connection) + ["exec", "FILE"]
            lines.append("$ %s   # FILE: the %d raw requests below, one session"
                         % (shown_argv(as_run(argv, ctx.inv.connection, ctx.inv.verbose)),
                            in_batch))
        if in_batch:
            in_batch -= 1
            lines.append("  " + " ".join(ipmitool_argv("ipmitool", (), request)[1:]))
        else:
            argv = ipmitool_argv(ctx.inv.ipmitool, ctx.inv.connection, request)
            lines.append("$ " + shown_argv(as_run(argv, ctx.inv.connection, ctx.inv.verbose)))
        lines.append(
            "> netfn 0x%02x cmd 0x%02x data: %s"
            % (request.netfn, request.cmd, hex_bytes(request.data) or "(none)")
        )
        if response is None:
            lines.append("< no answer")
        elif response.cc == 0:
            lines.append("< cc 0x00 data: %s" % (hex_bytes(response.data) or "(none)"))
        else:
            lines.append(
                "< cc 0x%02x (%s); ipmitool shows no data with a non-zero code"
                % (response.cc, cc_text(response.cc))
            )
    return lines


def raw_fields(ctx):
    return [
        {
            "netfn": request.netfn,
            "cmd": request.cmd,
            "request": hex_bytes(request.data),
            "completion_code": None if response is None else response.cc,
            "response": hex_bytes(response.data) if response and response.cc == 0 else None,
        }
        for request, response in ctx.exchanges
    ]


# Every result has these keys, then its command's (Command.fields), each
# null where it is not known: one schema, whatever happened.
COMMON_KEYS = ("command", "ok", "error", "completion_code", "completion_text", "message",
               "session_privilege")


def result_keys(command):
    return COMMON_KEYS + find_command(command).fields


def result_object(command, status, fields, message, exchanges):
    """The one result of a command on one BMC, in the schema of its keys.
    The completion code is the last answer's where the handler named
    none: 0 for a change that was answered but did not hold, null when
    nothing came back."""
    result = dict.fromkeys(result_keys(command))
    result.update(fields)
    result["command"] = " ".join(command)
    result["ok"] = status == EXIT_OK
    if "completion_code" not in fields:
        answered = [response for _, response in exchanges if response is not None]
        result["completion_code"] = answered[-1].cc if answered else None
    if result["completion_code"] is not None:
        result["completion_text"] = cc_text(result["completion_code"])
    # One line in JSON; on a terminal its lines are shown one under another.
    result["message"] = "; ".join(message.splitlines()) if message else None
    return result


def csv_cell(value):
    if value is None:
        return ""
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (dict, list)):
        return json.dumps(value, sort_keys=True)
    return str(value)


# service status: one row per BMC and service, the service's own fields in
# columns of their own; its completion code is that service's query's.
SERVICE_ROW_KEYS = ("service", "name", "state", "active", "port")


def csv_keys(command):
    keys = ("host",) + result_keys(command)
    if command == ("service", "status"):
        keys = tuple(k for k in keys if k != "services") + SERVICE_ROW_KEYS
    return keys


def csv_rows(command, result):
    """A result's rows: one, or one per service of service status."""
    services = result.get("services") if command == ("service", "status") else None
    if not services:
        return [result]
    rows = []
    for service in services:
        row = dict(result, **{k: service.get(k) for k in SERVICE_ROW_KEYS})
        row["completion_code"] = service.get("completion_code")
        row["completion_text"] = None if row["completion_code"] is None \
            else cc_text(row["completion_code"])
        rows.append(row)
    return rows


def csv_lines(command, results):
    """The CSV text of results: a header, then one row per BMC (per BMC and
    service for service status), the keys of the JSON schema with the host
    first."""
    import csv  # only for --csv
    import io

    keys = csv_keys(command)
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    if results is None:
        writer.writerow(keys)
    for result in results or ():
        for row in csv_rows(command, result):
            writer.writerow([csv_cell(row.get(k)) for k in keys])
    return out.getvalue()


# A message of several parts is shown in lines at most this wide.
MESSAGE_WIDTH = 100


def message_text(prefix, message):
    """A message on standard error after the prefix. A message of one part
    stays one line (for grep and a fleet's one line per BMC); one made of
    several lines is shown with each part wrapped, indented under the first."""
    import textwrap  # only for a message of several parts

    parts = message.splitlines() or [""]
    if len(parts) == 1:
        return "%s%s\n" % (prefix, parts[0])
    lines = []
    for index, part in enumerate(parts):
        lines += textwrap.wrap(part, MESSAGE_WIDTH, break_long_words=False,
                               break_on_hyphens=False,
                               initial_indent=prefix if index == 0 else "  ",
                               subsequent_indent="  ")
    return "".join(line + "\n" for line in lines)

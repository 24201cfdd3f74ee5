// A browser client of the registered-device (RD) service on this machine.
//
// The service listens on 127.0.0.1 at the first free port of 11100-11120, over
// plain HTTP or HTTPS, and answers three custom HTTP methods:
//   RDSERVICE   discovery: <RDService status="..."> with the interface paths
//   DEVICEINFO  the <DeviceInfo> of the attached sensor
//   CAPTURE     a <PidData> for the <PidOptions> sent as the body
// Custom methods make every call from a web page a CORS request with a
// preflight (OPTIONS), which the service answers.
//
// Browsers with local network access (Chromium 142 and later) ask the user
// before a page from the internet may reach 127.0.0.1: the page must be
// served over https, should make its first call from a user gesture (here the
// Scan button) and says which address space it wants (`targetAddressSpace`).
// A refused permission looks like a closed port to fetch(), so the page asks
// the Permissions API why nothing answered.
//
// Query parameters override the defaults, e.g. ?scheme=https&from=21910&to=21915
// (also timeout=<ms per port while scanning>).

"use strict";

const RD_ADDRESS = "127.0.0.1";
const DEFAULT_PORT_FROM = 11100;
const DEFAULT_PORT_TO = 11120;
const DEFAULT_SCAN_TIMEOUT_MS = 2000;
// A capture waits for the finger; the service's own limit is the PidOptions timeout.
const CAPTURE_TIMEOUT_MS = 60000;
const DEVICEINFO_TIMEOUT_MS = 15000;

const DEFAULT_PID_OPTIONS =
  '<PidOptions ver="1.0">\n' +
  '  <Opts fCount="1" fType="0" iCount="0" pCount="0" format="0" pidVer="2.0"\n' +
  '        timeout="10000" posh="UNKNOWN" />\n' +
  "</PidOptions>";

const DEVICE_INFO_FIELDS = ["dpId", "rdsId", "rdsVer", "dc", "mi", "mc"];
const RESP_FIELDS = ["errCode", "errInfo", "fCount", "fType", "iCount", "pCount", "nmPoints",
                     "qScore"];

// The services found by the last scan: { base, port, status, info, capturePath, deviceInfoPath }.
let services = [];

function $(id) {
  return document.getElementById(id);
}

function showError(text) {
  $("error").textContent = text;
}

// fetch() with a time-out: an abandoned port or a stalled service must not
// hold the page.
async function fetchText(url, method, body, timeoutMs) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    // Browsers that know no address spaces ignore the extra field.
    const init = { method: method, signal: controller.signal, cache: "no-store",
                   targetAddressSpace: "loopback" };
    if (body !== undefined) {
      init.body = body;
      init.headers = { "Content-Type": "text/xml" };
    }
    const response = await fetch(url, init);
    if (!response.ok) throw new Error(method + " " + url + ": HTTP " + response.status);
    return await response.text();
  } finally {
    clearTimeout(timer);
  }
}

function parseXml(text) {
  const doc = new DOMParser().parseFromString(text, "text/xml");
  if (doc.getElementsByTagName("parsererror").length > 0) {
    throw new Error("the answer is not XML: " + text.slice(0, 200));
  }
  return doc;
}

// One port: the discovery answer, or null when nothing answers there.
async function discover(scheme, port, timeoutMs) {
  const base = scheme + "://" + RD_ADDRESS + ":" + port;
  let doc;
  try {
    doc = parseXml(await fetchText(base + "/", "RDSERVICE", undefined, timeoutMs));
  } catch (e) {
    return null;  // closed port, time-out, or not an RD service
  }
  const root = doc.documentElement;
  if (root.nodeName !== "RDService") return null;
  const found = { base: base, port: port, status: root.getAttribute("status") || "",
                  info: root.getAttribute("info") || "", capturePath: "", deviceInfoPath: "" };
  for (const item of doc.getElementsByTagName("Interface")) {
    if (item.getAttribute("id") === "CAPTURE") found.capturePath = item.getAttribute("path");
    if (item.getAttribute("id") === "DEVICEINFO") found.deviceInfoPath = item.getAttribute("path");
  }
  return found;
}

// Every port of the range at once, each with its own time-out.
async function scan() {
  const scheme = $("scheme").value;
  const from = parseInt($("port-from").value, 10);
  const to = parseInt($("port-to").value, 10);
  const timeoutMs = parseInt(queryParam("timeout", DEFAULT_SCAN_TIMEOUT_MS), 10);
  showError("");
  $("scan-state").textContent = "scanning " + scheme + " ports " + from + "-" + to;
  $("scan").disabled = true;
  const ports = [];
  for (let port = from; port <= to; port++) ports.push(port);
  const answers = await Promise.all(ports.map((port) => discover(scheme, port, timeoutMs)));
  services = answers.filter((s) => s !== null);
  const select = $("service");
  select.textContent = "";
  for (const s of services) {
    const option = document.createElement("option");
    option.value = s.base;
    option.textContent = s.base + " (" + s.status + ")";
    select.appendChild(option);
  }
  const blocked = services.length === 0 && (await loopbackPermission()) === "denied";
  $("scan-state").textContent = blocked ? "blocked by the browser"
                                : services.length === 0 ? "no service found"
                                : "found " + services.length;
  if (blocked) {
    showError("The browser did not let this page reach the RD service on this computer: " +
              "access to local network devices is blocked for this site. Allow it in the " +
              "site settings (the icon left of the address), then press Scan again.");
  }
  $("scan").disabled = false;
  showService();
}

// "granted", "denied", "prompt", or "" where the browser has no such
// permission (it then never blocks loopback calls).
async function loopbackPermission() {
  if (!navigator.permissions) return "";
  try {
    return (await navigator.permissions.query({ name: "loopback-network" })).state;
  } catch (e) {
    return "";
  }
}

function selectedService() {
  return services.find((s) => s.base === $("service").value) || null;
}

function showService() {
  const s = selectedService();
  $("rd-status").textContent = s ? s.status : "";
  $("rd-info").textContent = s ? s.info : "";
  $("capture-path").textContent = s ? s.capturePath : "";
  $("deviceinfo-path").textContent = s ? s.deviceInfoPath : "";
  $("deviceinfo").disabled = !s || !s.deviceInfoPath;
  $("capture").disabled = !s || !s.capturePath;
}

// The interface paths are absolute paths on the service's own address.
function interfaceUrl(service, path) {
  return service.base + (path.startsWith("/") ? path : "/" + path);
}

// A certificate is long: its start and its length are enough to tell it.
function shorten(text, keep) {
  return text.length <= keep ? text : text.slice(0, keep) + "... (" + text.length + " chars)";
}

// Base64 text length and the bytes it stands for.
function describeBase64(text) {
  const clean = text.replace(/\s/g, "");
  if (clean === "") return "empty";
  const padding = clean.endsWith("==") ? 2 : clean.endsWith("=") ? 1 : 0;
  const bytes = Math.floor(clean.length / 4) * 3 - padding;
  return bytes + " bytes (" + clean.length + " base64 chars)";
}

function showDeviceInfo(element, prefix) {
  for (const name of DEVICE_INFO_FIELDS) {
    const value = element ? element.getAttribute(name) || "" : "";
    $(prefix + name).textContent = name === "mc" ? shorten(value, 40) : value;
  }
  const params = [];
  if (element) {
    for (const p of element.getElementsByTagName("Param")) {
      params.push(p.getAttribute("name") + "=" + p.getAttribute("value"));
    }
  }
  $(prefix + "params").textContent = params.join(", ");
}

async function deviceInfo() {
  const s = selectedService();
  if (!s) return;
  showError("");
  $("deviceinfo-state").textContent = "asking";
  try {
    const text = await fetchText(interfaceUrl(s, s.deviceInfoPath), "DEVICEINFO", undefined,
                                 DEVICEINFO_TIMEOUT_MS);
    const doc = parseXml(text);
    const element = doc.getElementsByTagName("DeviceInfo")[0] || null;
    showDeviceInfo(element, "di-");
    // The service answers empty values while the device is busy or not ready.
    $("deviceinfo-state").textContent =
        element && element.getAttribute("dc") ? "answered" : "answered without values";
  } catch (e) {
    $("deviceinfo-state").textContent = "failed";
    showError(String(e));
  }
}

async function capture() {
  const s = selectedService();
  if (!s) return;
  showError("");
  $("capture-state").textContent = "capturing: place the finger on the sensor";
  $("capture").disabled = true;
  try {
    const text = await fetchText(interfaceUrl(s, s.capturePath), "CAPTURE",
                                 $("pid-options").value, CAPTURE_TIMEOUT_MS);
    const doc = parseXml(text);
    const resp = doc.getElementsByTagName("Resp")[0];
    for (const name of RESP_FIELDS) {
      $("resp-" + name).textContent = resp ? resp.getAttribute(name) || "" : "";
    }
    for (const name of ["Skey", "Hmac", "Data"]) {
      const element = doc.getElementsByTagName(name)[0];
      $("size-" + name).textContent = element ? describeBase64(element.textContent) : "";
    }
    showDeviceInfo(doc.getElementsByTagName("DeviceInfo")[0] || null, "cap-");
    $("capture-state").textContent = "answered";
  } catch (e) {
    $("capture-state").textContent = "failed";
    showError(String(e));
  } finally {
    $("capture").disabled = false;
  }
}

function queryParam(name, fallback) {
  const value = new URLSearchParams(window.location.search).get(name);
  return value === null || value === "" ? fallback : value;
}

function start() {
  const scheme = queryParam("scheme", "http");
  $("scheme").value = scheme === "https" ? "https" : "http";
  $("port-from").value = queryParam("from", DEFAULT_PORT_FROM);
  $("port-to").value = queryParam("to", DEFAULT_PORT_TO);
  $("pid-options").value = DEFAULT_PID_OPTIONS;
  $("scan").addEventListener("click", scan);
  $("service").addEventListener("change", showService);
  $("deviceinfo").addEventListener("click", deviceInfo);
  $("capture").addEventListener("click", capture);
  // No scan on load: the browser's permission prompt must follow a click.
}

document.addEventListener("DOMContentLoaded", start);

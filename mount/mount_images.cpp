// The images view of a mount: see mount_images.hpp.
#include "mount/mount_images.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "access/messages.hpp"
#include "access/storage_io.hpp"
#include "image/contact_sheet.hpp"
#include "image/image_name.hpp"
#include "image/png_encode.hpp"
#include "mount/mount_fs.hpp"

namespace stowtool {
namespace {

// Longest name a view name may reach: PngNameOf gives no view to a NAME whose length plus the
// suffix's is more than 63.
constexpr size_t kMaxName = 63;

// Strictly longer than the suffix, so a name that is the suffix alone is no NAME.png and has no
// base.
bool EndsWithSuffix(std::string_view name) {
  return name.size() > ImagesView::kSuffix.size() &&
         name.substr(name.size() - ImagesView::kSuffix.size()) == ImagesView::kSuffix;
}

}  // namespace

// Empty when there is no view: for an empty name, for a name already ending in the suffix (views
// of views are never made), or for one too long for kMaxName.
std::string ImagesView::PngNameOf(std::string_view name) {
  if (name.empty() || EndsWithSuffix(name) || name.size() + kSuffix.size() > kMaxName) return {};
  return std::string(name) + std::string(kSuffix);
}

// BaseOf undoes PngNameOf: the stripped name counts only if PngNameOf would give the same name
// back. So "X.png.png" or a base too long for kMaxName gives an empty result.
std::string ImagesView::BaseOf(std::string_view name) {
  if (!EndsWithSuffix(name)) return {};
  std::string base(name.substr(0, name.size() - kSuffix.size()));
  return PngNameOf(base).empty() ? std::string() : base;
}

// Results are kept per inode number, keyed by modification time, size and generation. A failed
// render is kept too, with image false, so an object that is not an image is read again only once
// one of those changes. The pointer returned points into cache_.
const std::vector<uint8_t>* ImagesView::Render(uint32_t inode, uint32_t modified, uint32_t size,
                                               uint64_t generation,
                                               const std::function<int(std::vector<uint8_t>&)>& read) {
  // The smallest image is 1 x 1: 5 bytes.
  if (size < 5) return nullptr;
  // A hit needs all three keys to match; any differing key renders again and replaces the entry.
  auto known = cache_.find(inode);
  if (known != cache_.end() && known->second.modified == modified && known->second.size == size &&
      known->second.generation == generation)
    return known->second.image ? &known->second.png : nullptr;
  Rendered rendered{modified, size, generation, false, {}};
  std::vector<uint8_t> bytes;
  image::IndexedImage picture;
  std::string why;
  // A failed read or a parse failure leaves image false; `why` is not reported here.
  if (read(bytes) == 0 && image::ParseImage(bytes, picture, why)) {
    rendered.image =
        image::EncodePng({picture}, {}, image::LayOutSingle(picture), 1, true, rendered.png, why) == 0;
  }
  // A failed encode may have left partial bytes; the kept entry holds none.
  if (!rendered.image) rendered.png.clear();
  Rendered& kept = cache_[inode] = std::move(rendered);
  return kept.image ? &kept.png : nullptr;
}

// Builds the stored object: width low byte, width high byte, height low byte, height high byte,
// then one byte per pixel. A 3 x 2 picture gives 4 + 6 = 10 bytes, the size ReadImageBytes expects
// back.
int ImagesView::Convert(const std::vector<uint8_t>& picture, std::vector<uint8_t>& object, std::string& why) const {
  image::IndexedImage converted;
  if (!convert_ || !convert_(picture, converted, why)) return -EINVAL;
  // A converter that reports success but gives no pixels, or a pixel count not width times height,
  // is refused too.
  if (converted.width == 0 || converted.height == 0 ||
      converted.pixels.size() != size_t{converted.width} * converted.height) {
    why = "the picture gave no image";
    return -EINVAL;
  }
  object = {static_cast<uint8_t>(converted.width & 0xFF), static_cast<uint8_t>(converted.width >> 8),
            static_cast<uint8_t>(converted.height & 0xFF), static_cast<uint8_t>(converted.height >> 8)};
  object.insert(object.end(), converted.pixels.begin(), converted.pixels.end());
  return 0;
}

// ---------------------------------------------------------------- the mount's side

namespace {

// The text after the last '/', or the whole path when it has none.
std::string LeafOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? std::string(path) : std::string(slash + 1);
}

// "/a/b" gives "/a"; "/a" and a path without '/' both give "/".
std::string ParentPathOf(const char* path) {
  std::string text(path);
  size_t last = text.find_last_of('/');
  return last == std::string::npos || last == 0 ? "/" : text.substr(0, last);
}

// Avoids a double slash: Joined("/", "x") is "/x", Joined("/d", "x") is "/d/x".
std::string Joined(const std::string& parent, const std::string& leaf) {
  return (parent == "/" ? "" : parent) + "/" + leaf;
}

// An object's bytes, if its size is that of the image its width and height
// words describe (most objects that are not images end at those 4 bytes).
// 0, -EINVAL for another size, or -EIO.
int ReadImageBytes(UI_STORAGE_ITEM& item, std::vector<uint8_t>& bytes) {
  // The head's two words are little-endian: 02 00 03 00 is 2 x 3 = 6 pixels, so only a 10-byte
  // object is read. The position is reset first because the item may have been read before.
  uint8_t head[4];
  item.position = 0;
  if (item.Size() < 4 || item.ReadBytes(head, 4) != 4) return -EIO;
  const uint64_t pixels = static_cast<uint64_t>(head[0] | head[1] << 8) * static_cast<uint64_t>(head[2] | head[3] << 8);
  if (pixels + 4 != item.Size()) return -EINVAL;
  bytes.assign(head, head + 4);
  bytes.resize(item.Size());
  for (size_t done = 4; done < bytes.size();) {
    // Read in kChunk pieces, since ReadBytes takes a 16-bit count; a short or failed read gives
    // -EIO.
    int16_t got = item.ReadBytes(bytes.data() + done, static_cast<uint16_t>(std::min<size_t>(kChunk, bytes.size() - done)));
    if (got <= 0) return -EIO;
    done += static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace

// Directories have no view. Read-write the generation key is 0, so only time and size decide a
// render again; read-only generation_ is part of the key as well.
const std::vector<uint8_t>* MountedStorage::RenderOf(const DirectoryEntry& entry, const Inode& inode) {
  if (inode.IsDirectory()) return nullptr;
  return images_->Render(entry.inodeNumber, inode.modifiedTime, inode.size, writable_ ? 0 : generation_,
                         [&](std::vector<uint8_t>& bytes) {
                           std::unique_ptr<UI_STORAGE_ITEM> item;
                           if (int result = Attach(entry, false, item)) return result;
                           return ReadImageBytes(*item, bytes);
                         });
}

// The leaf a picture written to NAME.png is stored under: NAME itself when the parent already has
// an entry NAME, else the image name derived from NAME and shortened. Empty when the leaf has no
// base.
std::string MountedStorage::PictureTarget(const char* path) {
  const std::string base = ImagesView::BaseOf(LeafOf(path));
  if (base.empty()) return {};
  Node node;
  if (Lookup(Joined(ParentPathOf(path), base).c_str(), node) == 0) return base;
  return image::ShortenedImageName(image::DerivedImageName(base));
}

int MountedStorage::LookupPng(const char* path, Node& node, Inode& inode, const std::vector<uint8_t>*& png) {
  // Called once `path` named no real entry. NAME.png is NAME's view, or
  // else that of the image a picture written to it is stored as.
  const std::string base = ImagesView::BaseOf(LeafOf(path));
  if (base.empty()) return -ENOENT;
  int result = Lookup(Joined(ParentPathOf(path), base).c_str(), node);
  // No NAME: try the name a picture would be stored under. Equal to base, it is just as absent.
  if (result == -ENOENT) {
    const std::string target = PictureTarget(path);
    if (target.empty() || target == base) return result;
    result = Lookup(Joined(ParentPathOf(path), target).c_str(), node);
  }
  if (result != 0) return result;
  // The root has no NAME.png.
  if (node.root) return -ENOENT;
  if (int result = InodeOf(node.inode, inode)) return result;
  png = RenderOf(node.entry, inode);
  // An object that does not render as an image shows no NAME.png.
  return png == nullptr ? -ENOENT : 0;
}

int MountedStorage::PngAttr(const char* path, const OpenFile* open, struct stat* info) {
  Listed listed;
  // Its size is the bytes written so far, and its times are now.
  if (open != nullptr && open->kind == OpenFile::Kind::kPicture) {
    // Being written: its own bytes, until they are stored.
    listed = Listed{{}, ImagesView::kVirtualBase, true, 1, static_cast<uint32_t>(open->bytes.size()), 0, 0};
    FillListed(listed, info);
    info->st_mode = S_IFREG | 0644;
    info->st_mtim.tv_sec = info->st_atim.tv_sec = info->st_ctim.tv_sec = ::time(nullptr);
    return 0;
  }
  Node node;
  Inode inode;
  const std::vector<uint8_t>* png = nullptr;
  if (int result = LookupPng(path, node, inode, png)) {
    // A NAME.png created and not closed yet has no object: the kernel asks
    // for its attributes by name (no handle) right after creating it.
    if (result != -ENOENT || open != nullptr) return result;
    // The recursive call passes the open picture, so it takes the branch above and never recurses
    // again.
    for (const auto& [handle, file] : files_)
      if (file.kind == OpenFile::Kind::kPicture && file.path == path) return PngAttr(path, &file, info);
    return result;
  }
  // kVirtualBase is added so the view's inode number differs from its object's.
  listed = Listed{{}, ImagesView::kVirtualBase + node.inode, true, 1, static_cast<uint32_t>(png->size()),
                  inode.createdTime, inode.modifiedTime};
  FillListed(listed, info);
  return 0;
}

// Must be called right after the child's own entry was pushed: it reads that entry from
// listing.back(). No view is added for a folder, or when a real entry already has the view's name.
void MountedStorage::AddPngListing(const Child& child, const Directory& directory, std::vector<Listed>& listing) {
  const Listed object = listing.back();
  if ((object.links & storage::kDirectoryLink) != 0) return;
  std::string name = ImagesView::PngNameOf(child.name);
  if (name.empty() || directory.Find(name) != Directory::kAbsent) return;
  Inode inode;
  if (InodeOf(child.entry.inodeNumber, inode) != 0) return;
  const std::vector<uint8_t>* png = RenderOf(child.entry, inode);
  if (png == nullptr) return;
  listing.push_back(Listed{std::move(name), ImagesView::kVirtualBase + object.inode, true, 1,
                           static_cast<uint32_t>(png->size()), object.createdTime, object.modifiedTime});
}

// Reading, the handle holds a copy of the rendered PNG. Any other access mode holds an empty
// buffer that becomes a picture for NAME.
int MountedStorage::OpenPng(const char* path, int flags, uint64_t& handle) {
  Node node;
  Inode inode;
  const std::vector<uint8_t>* png = nullptr;
  if (int result = LookupPng(path, node, inode, png)) return result;
  // Written, it is a new picture for NAME, whole (its first bytes replace
  // the PNG, whether or not the open truncated).
  const bool reading = (flags & O_ACCMODE) == O_RDONLY;
  OpenFile file{path, node.entry, false, generation_, reading ? OpenFile::Kind::kPng : OpenFile::Kind::kPicture,
                reading ? *png : std::vector<uint8_t>{}};
  handle = nextHandle_++;
  files_[handle] = std::move(file);
  Served(path);
  return 0;
}

// False means the caller makes a plain file. True with -EISDIR when the image name is a folder.
// Otherwise the handle has no object yet: StoreImage makes one later.
bool MountedStorage::CreatesPicture(const char* path, int& result, uint64_t& handle) {
  // A name whose image name would be empty (".hidden.png") is a plain file.
  const std::string target = PictureTarget(path);
  if (target.empty()) return false;
  Node node;
  Inode inode;
  if (Lookup(Joined(ParentPathOf(path), target).c_str(), node) == 0 && InodeOf(node.inode, inode) == 0 &&
      inode.IsDirectory()) {
    result = -EISDIR;
    return true;
  }
  OpenFile file{path, DirectoryEntry{}, false, generation_, OpenFile::Kind::kPicture, {}};
  handle = nextHandle_++;
  files_[handle] = std::move(file);
  result = 0;
  return true;
}

// unsaved is cleared whatever StoreImage returns.
int MountedStorage::StorePicture(OpenFile& file) {
  file.unsaved = false;
  return StoreImage(file.path, file.bytes);
}

// The picture is converted before anything is looked up or entered, so a refused picture leaves
// the storage as it was and logs why.
int MountedStorage::StoreImage(const std::string& path, const std::vector<uint8_t>& picture) {
  std::vector<uint8_t> object;
  std::string why;
  if (int result = images_->Convert(picture, object, why)) {
    log_(Printable(hostFile_) + ":" + Printable(path) + ": not stored: " + why);
    return result;
  }
  const std::string parent = ParentPathOf(path.c_str());
  const std::string leaf = PictureTarget(path.c_str());
  if (leaf.empty()) return -EINVAL;
  const std::string target = Joined(parent, leaf);
  Node parentNode;
  if (int result = Lookup(parent.c_str(), parentNode)) return result;
  Node existing;
  const bool existed = Lookup(target.c_str(), existing) == 0;
  if (existed) {
    Inode inode;
    if (int result = InodeOf(existing.inode, inode)) return result;
    if (inode.IsDirectory()) return -EISDIR;
  }
  std::string parentPath;
  if (int result = LibraryPath(parent.c_str(), parentPath)) return result;
  if (int result = EnterDirectory(parentPath)) return result;
  // The object takes its new size first, so that a storage too full for it
  // fails before any of its bytes changed.
  int code = 0;
  InodeNumber number = 0;
  {
    // Opened or created by leaf name in the directory entered just above.
    UI_STORAGE_ITEM item(storage_.get(), leaf.c_str(), 0, ITEM_WRITE | ITEM_OPEN_OR_CREATE);
    if (item.error != 0) {
      code = FailureCode(*storage_, &item);
    } else {
      // The number is taken before any write, so a failure later still knows an object was
      // attached, for the erase and the cache below.
      number = item.AttachedSlot()->inodeNumber;
      if (item.Resize(static_cast<uint32_t>(object.size())) != 0) code = FailureCode(*storage_, &item);
      item.position = 0;
      for (size_t done = 0; code == 0 && done < object.size();) {
        auto count = static_cast<uint16_t>(std::min<size_t>(kChunk, object.size() - done));
        if (item.WriteBytes(object.data() + done, count) != static_cast<int16_t>(count)) {
          code = FailureCode(*storage_, &item);
          break;
        }
        done += count;
      }
      // Close is tried even after a failure; its own failure counts only if none came before.
      if (item.Close() != 0 && code == 0) code = FailureCode(*storage_, &item);
    }
  }
  // A new object that could not take the image is taken away again, so a
  // failed close leaves no empty NAME behind.
  if (code != 0 && !existed && number != 0 && !broken_ && storage_->PartialChangeCode() == 0) {
    // The earlier failure's error is cleared, then the object is erased by leaf in the
    // still-entered directory.
    storage_->error = 0;
    storage_->EraseObject(leaf.c_str());
  }
  // Every path past EnterDirectory reaches this. The parent's kept data and the object's render
  // are forgotten so the next lookup and view read the new bytes.
  LeaveDirectory();
  Forget(parentNode.inode);
  if (number != 0) images_->Forget(number);
  if (code != 0) return Failed("storing the picture", path, code);
  return Changed();
}

int MountedStorage::RenameToPicture(const Node& source, const char* from, const char* to, bool noReplace) {
  Node shown;
  Inode inode;
  const std::vector<uint8_t>* png = nullptr;
  // With noReplace, an existing NAME.png view refuses the rename with -EEXIST.
  if (noReplace && LookupPng(to, shown, inode, png) == 0) return -EEXIST;
  std::vector<uint8_t> picture;
  {
    std::unique_ptr<UI_STORAGE_ITEM> item;
    if (int result = Attach(source.entry, false, item)) return result;
    picture.resize(item->Size());
    item->position = 0;
    for (size_t done = 0; done < picture.size();) {
      const int16_t got =
          item->ReadBytes(picture.data() + done, static_cast<uint16_t>(std::min<size_t>(kChunk, picture.size() - done)));
      if (got <= 0) return Failure("reading", from, FailureCode(*storage_, item.get()));
      done += static_cast<size_t>(got);
    }
  }
  storage_->error = 0;
  // The image first: a picture refused (or a storage too full) leaves the
  // file where it was.
  const bool itself = Joined(ParentPathOf(to), PictureTarget(to)) == from;  // `mv X X.png`: X becomes the image
  // `mv /d/X /d/X.png` with X present: PictureTarget gives "X", the join is "/d/X", equal to from,
  // so X is overwritten by the image and not unlinked.
  if (int result = StoreImage(to, picture)) return result;
  return itself ? 0 : Unlink(from);
}

}  // namespace stowtool
